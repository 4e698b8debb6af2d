// Runs in the head before anything is drawn, so the saved look shows at once.
(function () {
  "use strict";
  var store = window.TOVAN_STORAGE || null;
  function read(key) {
    try { return store ? store.getItem(key) : window.localStorage.getItem(key); } catch (_) { return null; }
  }
  var look = read("appearance");
  if (look !== "light" && look !== "dim") look = "dark";
  document.documentElement.setAttribute("data-look", look);
  var bubble = read("bubble_colour");
  if (bubble === "#8A3D06") bubble = "#FF7A1A";
  if (bubble && /^#[0-9A-Fa-f]{6}$/.test(bubble)) document.documentElement.style.setProperty("--bubble", bubble);
})();
