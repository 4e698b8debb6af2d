// Small original marks, put into the page as SVG markup.
(function () {
  "use strict";
  function svg(body) {
    return '<svg viewBox="0 0 24 24" width="1em" height="1em" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' + body + "</svg>";
  }
  window.TOVAN_ICONS = {
    ic_claude: svg('<path d="M12 3v18M3 12h18M5.6 5.6l12.8 12.8M18.4 5.6L5.6 18.4"/>'),
    ic_gpt: svg('<circle cx="12" cy="12" r="8"/><circle cx="12" cy="12" r="3"/>'),
    ic_cursor: svg('<path d="M5 3l14 8-6 2-2 6z"/>'),
    ic_llama: svg('<path d="M8 21V9l-2-5 4 3h4l4-3-2 5v12"/><path d="M10 13h4"/>'),
    ic_gemini: svg('<path d="M12 2c1 5 5 9 10 10-5 1-9 5-10 10-1-5-5-9-10-10 5-1 9-5 10-10z"/>'),
    ic_deepseek: svg('<path d="M3 13c3-4 9-6 15-3l3-2-1 5c-2 5-8 7-13 4"/><circle cx="16" cy="11" r="1"/>'),
    ic_grok: svg('<path d="M5 19L19 5M9 5h10v10"/>'),
    ic_flame: svg('<path d="M12 2c3 4 6 7 6 11a6 6 0 0 1-12 0c0-3 2-5 3-6 0 2 1 3 2 3 0-3 0-5 1-8z"/>'),
    ic_mixed: svg('<circle cx="8" cy="8" r="4"/><rect x="12" y="12" width="8" height="8" rx="1"/>'),
    ic_o_pin: svg('<path d="M12 21s-7-6-7-11a7 7 0 0 1 14 0c0 5-7 11-7 11z"/><circle cx="12" cy="10" r="2.5"/>'),
    ic_o_clock: svg('<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>'),
    ic_phone: svg('<rect x="7" y="2" width="10" height="20" rx="2"/><path d="M11 18h2"/>'),
    ic_pc_color: '<svg viewBox="0 0 24 24" width="1em" height="1em" aria-hidden="true"><rect x="2" y="3" width="20" height="13" rx="2" fill="#FF7A1A"/><path d="M8 21h8M12 16v5" stroke="#A8ADB6" stroke-width="2" stroke-linecap="round"/></svg>',
    ic_pc_frame: svg('<rect x="2" y="3" width="20" height="13" rx="2"/><path d="M8 21h8M12 16v5"/>'),
  };
})();
