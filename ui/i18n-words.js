// Translations by language, keyed by the whole English text.
// Written by scripts/words from i18n/<code>.json; edit those, not this file.
window.TOVAN_WORDS = {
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
