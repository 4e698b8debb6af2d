// Further translations, merged language by language into TOVAN_WORDS.
(function () {
  "use strict";
  var more = {};
  var words = (window.TOVAN_WORDS = window.TOVAN_WORDS || {});
  Object.keys(more).forEach(function (lang) {
    words[lang] = Object.assign(words[lang] || {}, more[lang]);
  });
})();
