// Translations by language, keyed by the whole English text.
window.TOVAN_WORDS = window.TOVAN_WORDS || {};
