// The offline voice of each language, the Kokoro speakers' labels, the
// window's view of a voice, and the engine's arguments and thread count.
#include <gtest/gtest.h>

#include <set>

#include "media/voices.h"

namespace tovan {
namespace {

// Checks the voice table and the functions built on it, without running the engine or downloading
// anything. A language tag selects a voice, and that voice then decides the pack description shown
// in the window and the engine's arguments. Two families run through all of this: Kokoro, one
// model shared by several languages with many numbered speakers, and Piper, one model file per
// language with a single speaker. Speaker numbers are positions in KOKORO_SPEAKERS, so labels,
// defaults and the --sid argument depend on that order.
TEST(VoiceCatalogue, LanguageTagsFindTheirVoice) {
  // Case is ignored and "_" equals "-". The language part decides, except that en-GB has its own
  // entry; en-AU and even en-UK fall back to en-us. The tags nb and nn lead to the no voice, and
  // in to the id one. The language must match as a whole: "fil" does not find "fi", and "-en" has
  // an empty language and finds nothing.
  const struct {
    std::string tag;
    std::string model;         // empty: no voice
    std::string lang_or_file;
    uint32_t default_voice;
  } cases[] = {
      {"en_GB", "kokoro-int8-multi-lang-v1_0", "en-gb", 21},
      {"en-gb", "kokoro-int8-multi-lang-v1_0", "en-gb", 21},
      {"EN-GB", "kokoro-int8-multi-lang-v1_0", "en-gb", 21},
      {"en", "kokoro-int8-multi-lang-v1_0", "en-us", 3},
      {"en-US", "kokoro-int8-multi-lang-v1_0", "en-us", 3},
      {"en-AU", "kokoro-int8-multi-lang-v1_0", "en-us", 3},
      {"en-UK", "kokoro-int8-multi-lang-v1_0", "en-us", 3},
      {"pt-PT", "kokoro-int8-multi-lang-v1_0", "pt-br", 42},
      {"fr-CA", "kokoro-int8-multi-lang-v1_0", "fr-fr", 30},
      {"es", "kokoro-int8-multi-lang-v1_0", "es", 28},
      {"it", "kokoro-int8-multi-lang-v1_0", "it", 35},
      {"hi-IN", "kokoro-int8-multi-lang-v1_0", "hi", 31},
      {"nb-NO", "vits-piper-no_NO-talesyntese-medium", "no_NO-talesyntese-medium.onnx", 0},
      {"nn", "vits-piper-no_NO-talesyntese-medium", "no_NO-talesyntese-medium.onnx", 0},
      {"no", "vits-piper-no_NO-talesyntese-medium", "no_NO-talesyntese-medium.onnx", 0},
      {"in", "vits-piper-id_ID-news_tts-medium", "id_ID-news_tts-medium.onnx", 0},
      {"zh-Hant-TW", "vits-piper-zh_CN-huayan-medium", "zh_CN-huayan-medium.onnx", 0},
      {"DE_de", "vits-piper-de_DE-thorsten-medium", "de_DE-thorsten-medium.onnx", 0},
      {"ja", "", "", 0},
      {"he", "", "", 0},
      {"fil", "", "", 0},
      {"yue", "", "", 0},
      {"", "", "", 0},
      {"-en", "", "", 0},
  };
  for (const auto& c : cases) {
    const auto voice = voice_for_language(c.tag);
    if (c.model.empty()) {
      EXPECT_FALSE(voice) << c.tag;
      // The voice is empty here, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(voice) << c.tag;
    EXPECT_EQ(voice->model, c.model) << c.tag;
    EXPECT_EQ(voice->lang_or_file, c.lang_or_file) << c.tag;
    EXPECT_EQ(voice->default_voice, c.default_voice) << c.tag;
    EXPECT_EQ(voice->piper, c.model.starts_with("vits-piper-")) << c.tag;
  }
}

TEST(VoiceCatalogue, EveryPiperLanguageHasAnIdOfItsLanguageAndCountry) {
  const std::set<std::string> large{"ku", "sr", "uk"};
  int piper = 0;
  for (const std::string lang : {"ar", "ca", "cs", "cy", "da", "de", "el", "eu", "fa", "fi", "hu", "id",
                                 "is", "ka", "kk", "ku", "lb", "lv", "ml", "ne", "nl", "no", "pl", "ro",
                                 "ru", "sk", "sl", "sq", "sr", "sv", "sw", "tr", "uk", "ur", "vi", "zh"}) {
    const auto voice = voice_for_language(lang);
    ASSERT_TRUE(voice) << lang;
    ++piper;
    EXPECT_TRUE(voice->piper);
    // For "de" the file must start with "de_", so a row pasted under the wrong language is caught.
    EXPECT_EQ(voice->lang_or_file.substr(0, 3), lang + "_") << lang;
    // Dropping 5 characters removes ".onnx": "de_DE-thorsten-medium.onnx" gives the model name
    // "vits-piper-de_DE-thorsten-medium".
    EXPECT_EQ(voice->model, "vits-piper-" + voice->lang_or_file.substr(0, voice->lang_or_file.size() - 5));
    // The size goes with the row: 27 for kk, 80 for the three in large, 67 for the rest.
    EXPECT_EQ(voice->size_mb, lang == "kk" ? 27u : large.contains(lang) ? 80u : 67u) << lang;
    EXPECT_TRUE(voice->voices.empty());
    EXPECT_TRUE(voice->lang_or_file.ends_with(lang == "kk" ? "-x_low.onnx" : lang == "el" ? "-low.onnx" : "-medium.onnx"))
        << lang;
  }
  // Counts the passes of the loop, so a language added to the list above needs a new number here.
  EXPECT_EQ(piper, 36);
}

TEST(VoiceCatalogue, SpeakerLabelsNameCountryAndGender) {
  // The label is built from the id: "af_heart" at 3 gives US from "a", female from "f", and the
  // capitalised name. 53 is the last index with a name; from 54 on the number itself is shown.
  // 4000000000 is above the signed 32-bit limit, so it would turn negative if the index were
  // treated as an int.
  const struct {
    uint32_t index;
    std::string label;
  } cases[] = {
      {3, "Heart (US female)"},   {33, "Omega (India male)"}, {0, "Alloy (US female)"},
      {12, "Echo (US male)"},     {25, "Fable (UK male)"},    {30, "Siwis (France female)"},
      {31, "Alpha (India female)"}, {35, "Sara (Italy female)"}, {42, "Dora (Brazil female)"},
      {28, "Dora (Spain female)"}, {53, "Santa (Spain male)"},  {37, "Alpha ( female)"},
      {54, "Voice 54"},           {4000000000u, "Voice 4000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(speaker_label(c.index), c.label) << c.index;
  // These pin positions, not just names: an entry inserted in the middle of the table would make a
  // stored number speak with another voice.
  const std::pair<uint32_t, std::string_view> ids[] = {
      {0, "af_alloy"}, {3, "af_heart"},  {7, "af_nova"},  {12, "am_echo"},  {17, "am_onyx"}, {25, "bm_fable"},
      {30, "ff_siwis"}, {31, "hf_alpha"}, {32, "hf_beta"}, {33, "hm_omega"}, {34, "hm_psi"}};
  for (auto [index, id] : ids) EXPECT_EQ(KOKORO_SPEAKERS[index], id) << index;
}

TEST(VoiceCatalogue, PacksCountTheEngineWhileItIsMissing) {
  const struct {
    std::string lang;
    uint64_t size;
  } cases[] = {{"en", 132}, {"es", 132}, {"fr", 132}, {"it", 132}, {"pt", 132}, {"hi", 132},
               {"de", 67},  {"kk", 27},  {"uk", 80}};
  for (const auto& c : cases) {
    const auto voice = voice_for_language(c.lang);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice_pack_json(*voice, true)["sizeMb"], c.size) << c.lang;
    // The second argument says whether the engine is already there; if not, its 20 MB are added,
    // so Spanish goes from 132 to 152.
    EXPECT_EQ(voice_pack_json(*voice, false)["sizeMb"], c.size + 20) << c.lang;
  }
  const auto piper = voice_pack_json(*voice_for_language("de"), true);
  // The whole text can be compared because nlohmann::json keeps object keys sorted, whatever order
  // they were set in.
  EXPECT_EQ(piper.dump(),
            R"j({"defaultVoice":0,"kokoro":false,"language":"Deutsch","sizeMb":67,"title":"Offline voice (Piper) · Deutsch","voices":[]})j");
  const auto spanish = voice_pack_json(*voice_for_language("es"), false);
  // The ids are table positions and need not be consecutive: Spanish has 28, 29 and 53.
  EXPECT_EQ(spanish.dump(),
            R"j({"defaultVoice":28,"kokoro":true,"language":"Español","sizeMb":152,"title":"Natural voice (Kokoro)","voices":[{"id":28,"label":"Dora (Spain female)"},{"id":29,"label":"Alex (Spain male)"},{"id":53,"label":"Santa (Spain male)"}]})j");
  EXPECT_EQ(voice_pack_json(*voice_for_language("en"), true)["voices"].size(), 28u);
}

TEST(VoiceCatalogue, DownloadProgressRunsOverEngineAndModelAndNeverShows100) {
  // The percent is cut, not rounded, and held at 99: 20 of 152 million is 13.16 and gives 13. The
  // fraction is not held, so twice the expected bytes give 2.0. An expected size of 0 must give 0
  // for both instead of dividing by it. The totals match pack sizes in decimal megabytes: 87 is a
  // 67 MB voice plus the 20 MB engine.
  const struct {
    uint64_t received, expected, percent;
    float fraction;
  } cases[] = {
      {43'500'000, 87'000'000, 50, 0.5f}, {0, 87'000'000, 0, 0.f},          {86'999'999, 87'000'000, 99, 1.f},
      {87'000'000, 87'000'000, 99, 1.f},  {174'000'000, 87'000'000, 99, 2.f}, {20'000'000, 152'000'000, 13, 0.131578947f},
      {5, 0, 0, 0.f},
  };
  for (const auto& c : cases) {
    const auto p = voice_download_progress(c.received, c.expected);
    EXPECT_EQ(p.percent, c.percent) << c.received;
    EXPECT_FLOAT_EQ(p.fraction, c.fraction) << c.received;
  }
}

TEST(VoiceCatalogue, EngineThreadsStayBetweenTwoAndSix) {
  // Two cores are left free within the limits: 5 gives 3, 8 gives 6, and 16 is capped at 6. For 0
  // and 1 an unsigned "cores - 2" would wrap to a huge number, so the lower limit has to apply
  // before the subtraction can do harm.
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 2}, {5, 3}, {8, 6}, {16, 6}};
  for (auto [cores, threads] : cases) EXPECT_EQ(speech_thread_count(cores), threads) << cores;
}

TEST(VoiceCatalogue, EngineArgumentsFollowTheVoiceFamily) {
  const auto kokoro = *voice_for_language("en-GB");
  // Speaker 30 is French, so British English falls back to its default, 21. The text to speak goes
  // last, after the options.
  auto args = speech_arguments(kokoro, "/v/k", 3, 30, "/v/say-1.wav", "Hello");
  EXPECT_EQ(args, (std::vector<std::string>{"--kokoro-model=/v/k/model.int8.onnx", "--kokoro-voices=/v/k/voices.bin",
                                            "--kokoro-tokens=/v/k/tokens.txt", "--kokoro-data-dir=/v/k/espeak-ng-data",
                                            "--kokoro-lang=en-gb", "--kokoro-lexicon=/v/k/lexicon-gb-en.txt",
                                            "--num-threads=3", "--sid=21", "--output-filename=/v/say-1.wav", "Hello"}));
  // A speaker of the language is kept; one of another language gives the default.
  EXPECT_EQ(speech_arguments(*voice_for_language("en"), "/v/k", 2, 12, "/o.wav", "x")[5], "--kokoro-lexicon=/v/k/lexicon-us-en.txt");
  EXPECT_EQ(speech_arguments(*voice_for_language("en"), "/v/k", 2, 12, "/o.wav", "x")[7], "--sid=12");
  EXPECT_EQ(speech_arguments(*voice_for_language("en"), "/v/k", 2, 30, "/o.wav", "x")[7], "--sid=3");
  // The speaker is at index 6 here, not 7, because Spanish gets no lexicon argument; the positions
  // in these checks depend on that.
  EXPECT_EQ(speech_arguments(*voice_for_language("es"), "/v/k", 2, 53, "/o.wav", "x")[6], "--sid=53");
  // Piper ignores the requested speaker 7 and uses 0. The text begins with "-", so a space is put
  // in front to keep the engine from reading it as an option.
  const auto piper = speech_arguments(*voice_for_language("de"), "/v/p", 2, 7, "/o.wav", "-rf /");
  EXPECT_EQ(piper, (std::vector<std::string>{"--vits-model=/v/p/de_DE-thorsten-medium.onnx", "--vits-tokens=/v/p/tokens.txt",
                                             "--vits-data-dir=/v/p/espeak-ng-data", "--num-threads=2", "--sid=0",
                                             "--output-filename=/o.wav", " -rf /"}));
}

}  // namespace
}  // namespace tovan
