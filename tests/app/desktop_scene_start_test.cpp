// A test build takes its simulated desktop from the override file's
// "desktop_scene"; a scene it can't load stops the start and names the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/program.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

TEST(DesktopSceneStart, AMissingOrBrokenSceneStopsTheStartNamingTheFile) {
  for (const char* scene_text : {static_cast<const char*>(nullptr), "{\"windows\": [{\"title\": \"no id\"}]}"}) {
    SCOPED_TRACE(scene_text ? "broken" : "missing");
    test::ProgramSandbox box;
    box.write_default_settings(test::free_tcp_port());
    const auto scene = box.root() / "scene.json";
    if (scene_text) test::write_file(scene, scene_text);
    const auto overrides = box.root() / "overrides.json";
    test::write_file(overrides, nlohmann::json{{"desktop_scene", scene.string()}}.dump());
    test::ScopedEnv use_overrides("TOVAN_TEST_OVERRIDES", overrides.c_str());
    EXPECT_NE(box.run({"--minimized"}), 0);
    EXPECT_NE(test::read_file(box.log_file()).find(scene.string()), std::string::npos) << test::read_file(box.log_file());
  }
}

}  // namespace
}  // namespace tovan
