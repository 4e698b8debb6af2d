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
      "Sent, but it didn't say where it went": "Gesendet, aber ohne Angabe, wohin",
      "Signed out of ChatGPT": "Von ChatGPT abgemeldet",
      "Signed out of Google Drive": "Von Google Drive abgemeldet",
      "Start again: click Turn on.": "Neu beginnen: auf Einschalten klicken.",
      "Started Codex for the phone": "Codex für das Handy gestartet",
      "Started a new Claude Desktop chat from the phone": "Vom Handy einen neuen Claude-Desktop-Chat begonnen",
      "Starting Claude Desktop for the phone": "Claude Desktop wird für das Handy gestartet",
      "Stopped Ollama for the phone": "Ollama für das Handy beendet",
      "That address is too long.": "Diese Adresse ist zu lang.",
      "That chat isn't on this PC.": "Dieser Chat ist nicht auf diesem PC.",
      "That computer isn't known here": "Dieser Computer ist hier nicht bekannt",
      "That device isn't linked any more.": "Dieses Gerät ist nicht mehr verbunden.",
      "That file is empty.": "Diese Datei ist leer.",
      "That folder path is too long.": "Dieser Ordnerpfad ist zu lang.",
      "That isn't on this PC.": "Das ist nicht auf diesem PC.",
      "That key is too long.": "Dieser Schlüssel ist zu lang.",
      "That name can't be used here: it isn't valid UTF-8.": "Dieser Name geht hier nicht: Er ist kein gültiges UTF-8.",
      "That name is too long.": "Dieser Name ist zu lang.",
      "That picture is too big to show here.": "Dieses Bild ist zu groß für die Anzeige hier.",
      "The file ended before it was all sent.": "Die Datei endete, bevor alles gesendet war.",
      "The program's own path could not be read.": "Der Pfad des Programms ließ sich nicht lesen.",
      "There's no folder set.": "Es ist kein Ordner festgelegt.",
      "Tovan didn't hand back a sign-in.": "Tovan hat keine Anmeldung zurückgegeben.",
      "Tovan will no longer restart itself": "Tovan startet sich nicht mehr selbst neu",
      "Tovan wouldn't take this PC just now.": "Tovan hat diesen PC gerade nicht angenommen.",
      "Two-step verification is off": "Bestätigung in zwei Schritten ist aus",
      "Typed in a message that waited for Claude to finish": "Eine Nachricht eingetippt, die auf Claude gewartet hat",
      "Updated to the new version": "Auf die neue Version aktualisiert",
      "Updates aren't available in this build.": "Updates gibt es in diesem Build nicht."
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
