// The program's messages, merged language by language into TOVAN_WORDS.
// Written by scripts/words from i18n/<code>.json; edit those, not this file.
(function () {
  "use strict";
  var more = {
    "es": {},
    "pt": {},
    "fr": {},
    "de": {},
    "zh": {},
    "ru": {},
    "ar": {},
    "it": {},
    "nl": {},
    "pl": {},
    "tr": {},
    "hi": {},
    "id": {},
    "vi": {},
    "ja": {},
    "ko": {}
  };
  var words = (window.TOVAN_WORDS = window.TOVAN_WORDS || {});
  Object.keys(more).forEach(function (lang) {
    words[lang] = Object.assign(words[lang] || {}, more[lang]);
  });
})();
