// The program's messages, merged language by language into TOVAN_WORDS.
// Written by scripts/words from i18n/<code>.json; edit those, not this file.
(function () {
  "use strict";
  var more = {
    "es": {},
    "pt": {},
    "fr": {},
    "de": {
      "A message was called back from the phone": "Eine Nachricht wurde vom Handy zurückgerufen",
      "Already typed in; not again": "Schon eingetippt; nicht noch einmal",
      "It didn't go in; it may be sent again": "Sie ist nicht angekommen; sie wird eventuell erneut gesendet",
      "It went in after all": "Sie ist doch angekommen",
      "No home folder": "Kein Benutzerordner",
      "Phone asked to start Claude Desktop": "Das Handy hat den Start von Claude Desktop angefordert",
      "Removed a verified phone": "Ein bestätigtes Handy wurde entfernt",
      "Sent, but it didn't say where it went": "Gesendet, aber ohne Angabe, wohin"
    },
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
