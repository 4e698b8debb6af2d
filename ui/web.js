// Inside the window the shell's bridge is present and this file does nothing.
(function () {
  "use strict";
  if (window.TOVAN_SHELL) return;
})();
