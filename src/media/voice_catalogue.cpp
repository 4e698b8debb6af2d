/*
 * Picks the offline voice for a language tag and describes it as JSON. voice_for_language reduces
 * the tag to a two-letter code, tries the languages given to the shared Kokoro model, and then
 * searches the Piper table. The OfflineVoice it returns names the model folder, and for Kokoro
 * also the speaker numbers on offer. Those numbers index KOKORO_SPEAKERS, from which speaker_label
 * builds readable names. All of it is constant tables and functions without shared state, so calls
 * need no order or lock.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "media/voices.h"

namespace tovan {

// In the speaker order of the Kokoro multi-language model, version 1.0: the
// index is the speaker number the engine takes.
const std::string_view KOKORO_SPEAKERS[k_kokoro_speaker_count] = {
    "af_alloy",   "af_aoede",      "af_bella",    "af_heart",    "af_jessica", "af_kore",    "af_nicole",
    "af_nova",    "af_river",      "af_sarah",    "af_sky",      "am_adam",    "am_echo",    "am_eric",
    "am_fenrir",  "am_liam",       "am_michael",  "am_onyx",     "am_puck",    "am_santa",   "bf_alice",
    "bf_emma",    "bf_isabella",   "bf_lily",     "bm_daniel",   "bm_fable",   "bm_george",  "bm_lewis",
    "ef_dora",    "em_alex",       "ff_siwis",    "hf_alpha",    "hf_beta",    "hm_omega",   "hm_psi",
    "if_sara",    "im_nicola",     "jf_alpha",    "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo",
    "pf_dora",    "pm_alex",       "pm_santa",    "zf_xiaobei",  "zf_xiaoni",  "zf_xiaoxiao", "zf_xiaoyi",
    "zm_yunjian", "zm_yunxi",      "zm_yunxia",   "zm_yunyang",  "em_santa",
};

namespace {

// Every Kokoro language uses this one model, so installing one of them installs the others, and
// removing one removes them all. The name serves as both the folder and the stem of the archive to
// download.
constexpr std::string_view k_kokoro_model = "kokoro-int8-multi-lang-v1_0";
constexpr uint64_t k_kokoro_size_mb = 132;

// The language is compared with the code left after voice_for_language has lowered it and replaced
// aliases, so it must be two lower-case letters. The id goes into the folder, archive and model
// file names: after a change to it, an installed voice is no longer found.
struct PiperRow {
  std::string_view language;
  std::string_view title;
  std::string_view id;
  // In millions of bytes: the installer multiplies it by 1,000,000 for the expected size and the
  // percentage.
  uint64_t size_mb;
};

// One published Piper voice per language, with the quality the window promises.
constexpr PiperRow k_piper[] = {
    {"ar", "العربية", "ar_JO-kareem-medium", 67},
    {"ca", "Català", "ca_ES-upc_ona-medium", 67},
    {"cs", "Čeština", "cs_CZ-jirka-medium", 67},
    {"cy", "Cymraeg", "cy_GB-gwryw_gogleddol-medium", 67},
    {"da", "Dansk", "da_DK-talesyntese-medium", 67},
    {"de", "Deutsch", "de_DE-thorsten-medium", 67},
    {"el", "Ελληνικά", "el_GR-rapunzelina-low", 67},
    {"eu", "Euskara", "eu_ES-antton-medium", 67},
    {"fa", "فارسی", "fa_IR-amir-medium", 67},
    {"fi", "Suomi", "fi_FI-harri-medium", 67},
    {"hu", "Magyar", "hu_HU-anna-medium", 67},
    {"id", "Bahasa Indonesia", "id_ID-news_tts-medium", 67},
    {"is", "Íslenska", "is_IS-bui-medium", 67},
    {"ka", "ქართული", "ka_GE-natia-medium", 67},
    {"kk", "Қазақ", "kk_KZ-iseke-x_low", 27},
    {"ku", "Kurdî", "ku_TR-kurmanji-medium", 80},
    {"lb", "Lëtzebuergesch", "lb_LU-marylux-medium", 67},
    {"lv", "Latviešu", "lv_LV-aivars-medium", 67},
    {"ml", "മലയാളം", "ml_IN-arjun-medium", 67},
    {"ne", "नेपाली", "ne_NP-chitwan-medium", 67},
    {"nl", "Nederlands", "nl_NL-mls-medium", 67},
    {"no", "Norsk", "no_NO-talesyntese-medium", 67},
    {"pl", "Polski", "pl_PL-mc_speech-medium", 67},
    {"ro", "Română", "ro_RO-mihai-medium", 67},
    {"ru", "Русский", "ru_RU-irina-medium", 67},
    {"sk", "Slovenčina", "sk_SK-lili-medium", 67},
    {"sl", "Slovenščina", "sl_SI-artur-medium", 67},
    {"sq", "Shqip", "sq_AL-besa-medium", 67},
    {"sr", "Српски", "sr_RS-serbski_institut-medium", 80},
    {"sv", "Svenska", "sv_SE-nst-medium", 67},
    {"sw", "Kiswahili", "sw_CD-lanfrica-medium", 67},
    {"tr", "Türkçe", "tr_TR-dfki-medium", 67},
    {"uk", "Українська", "uk_UA-ukrainian_tts-medium", 80},
    {"ur", "اردو", "ur_PK-hamid-medium", 67},
    {"vi", "Tiếng Việt", "vi_VN-vais1000-medium", 67},
    {"zh", "中文", "zh_CN-huayan-medium", 67},
};

// Uses the root locale so that the result doesn't depend on the computer's language. Under Turkish
// rules the "I" of "ID" would become a dotless ı, and the code would match no row.
std::string unicode_case(std::string_view text, bool upper) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Both ends are included: 0 to 27 gives 28 numbers, the speakers from af_alloy to bm_lewis.
std::vector<uint32_t> speaker_range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// For Kokoro the second field holds the engine's language code, which ends up in --kokoro-lang;
// for Piper the same field holds a file name.
OfflineVoice kokoro_voice(std::string_view code, std::string_view title, std::vector<uint32_t> speakers,
                          uint32_t default_voice) {
  return OfflineVoice{std::string(k_kokoro_model), std::string(code), std::move(speakers), std::string(title),
                      k_kokoro_size_mb, default_voice, false};
}

// The speaker list stays empty and the default is 0. The id "de_DE-thorsten-medium" gives the
// folder "vits-piper-de_DE-thorsten-medium" and the file "de_DE-thorsten-medium.onnx".
OfflineVoice piper_voice(std::string_view title, std::string_view id, uint64_t size_mb) {
  return OfflineVoice{fmt::format("vits-piper-{}", id), fmt::format("{}.onnx", id), {}, std::string(title), size_mb, 0,
                      true};
}

}  // namespace

// Accepts both separators and any case: "EN_gb" becomes "EN-gb", then language "en" and region
// "GB", which selects the British voice. The region matters for English alone; "pt-PT" and "pt-BR"
// get the same voice.
std::optional<OfflineVoice> voice_for_language(std::string_view tag) {
  std::string text(tag);
  for (char& c : text)
    if (c == '_') c = '-';
  const auto dash = text.find('-');
  const std::string language = unicode_case(text.substr(0, dash), false);
  std::string region;
  if (dash != std::string::npos) {
    const auto next = text.find('-', dash + 1);
    region = unicode_case(text.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1), true);
  }
  // Turns away an empty tag and three-letter codes before any table is searched.
  if (language.size() != 2) return std::nullopt;
  std::string code = language;
  // Both written forms of Norwegian share the "no" row, and "in" is the old code for Indonesian.
  if (code == "nb" || code == "nn") code = "no";
  if (code == "in") code = "id";
  if (code == "en")
    return region == "GB" ? kokoro_voice("en-gb", "English", speaker_range(0, 27), 21)
                          : kokoro_voice("en-us", "English", speaker_range(0, 27), 3);
  // 53 is em_santa, a Spanish speaker at the end of the table, away from 28 and 29.
  if (code == "es") return kokoro_voice("es", "Español", {28, 29, 53}, 28);
  if (code == "fr") return kokoro_voice("fr-fr", "Français", {30}, 30);
  if (code == "it") return kokoro_voice("it", "Italiano", {35, 36}, 35);
  if (code == "pt") return kokoro_voice("pt-br", "Português", {42, 43, 44}, 42);
  if (code == "hi") return kokoro_voice("hi", "हिन्दी", {31, 32, 33, 34}, 31);
  for (const auto& row : k_piper)
    if (row.language == code) return piper_voice(row.title, row.id, row.size_mb);
  return std::nullopt;
}

// Index 3, "af_heart", becomes "Heart (US female)": the first letter gives the country, the second
// the gender, and the rest after the underscore the name. The country also tells apart speakers
// that share a name, such as 19 and 44, both "Santa". An index past the table still gets a usable
// label.
std::string speaker_label(uint32_t index) {
  if (index >= k_kokoro_speaker_count) return fmt::format("Voice {}", index);
  const std::string_view id = KOKORO_SPEAKERS[index];
  std::string_view country;
  // The j and z speakers have no country here, and voice_for_language lists none of them; offering
  // one needs a case of its own.
  switch (id.empty() ? '\0' : id[0]) {
    case 'a': country = "US"; break;
    case 'b': country = "UK"; break;
    case 'e': country = "Spain"; break;
    case 'f': country = "France"; break;
    case 'h': country = "India"; break;
    case 'i': country = "Italy"; break;
    case 'p': country = "Brazil"; break;
    default: break;
  }
  const std::string_view gender = id.size() > 1 && id[1] == 'f' ? "female" : "male";
  const auto underscore = id.find('_');
  const std::string_view part = underscore == std::string_view::npos ? id : id.substr(underscore + 1);
  std::string name;
  if (!part.empty()) {
    // The first character, which may take several bytes.
    size_t first = 1;
    while (first < part.size() && (static_cast<unsigned char>(part[first]) & 0xC0) == 0x80) ++first;
    name = unicode_case(part.substr(0, first), true) + std::string(part.substr(first));
  }
  return fmt::format("{} ({} {})", name, country, gender);
}

// The size covers what is still to be downloaded for the engine too: a Kokoro voice shows 132 with
// the engine present and 152 without. The 20 must agree with k_engine_bytes in the installer. A
// Piper voice gives an empty "voices" array.
nlohmann::json voice_pack_json(const OfflineVoice& voice, bool engine_installed) {
  nlohmann::json voices = nlohmann::json::array();
  for (uint32_t index : voice.voices) voices.push_back({{"id", index}, {"label", speaker_label(index)}});
  return {
      {"defaultVoice", voice.default_voice},
      {"kokoro", !voice.piper},
      {"language", voice.title},
      {"sizeMb", voice.size_mb + (engine_installed ? 0 : 20)},
      {"title", voice.piper ? fmt::format("Offline voice (Piper) · {}", voice.title) : "Natural voice (Kokoro)"},
      {"voices", voices},
  };
}

}  // namespace tovan
