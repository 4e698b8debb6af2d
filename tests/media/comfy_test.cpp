// One line of nvidia-smi's card query as the phone's graphics card object.
#include <gtest/gtest.h>

#include "media/comfy.h"

namespace tovan {
namespace {

using nlohmann::json;

TEST(MediaMachineStatus, ReadsEachFieldOrGivesNull) {
  struct Case {
    std::string line;
    json expected;  // null: no card
  };
  const Case cases[] = {
      {"GPU A, 24564, 1200, 7, 41, 30.55, 450.00, 0",
       R"({"busy":7,"fan":0,"name":"GPU A","power":30.55,"power_limit":450,"shared":false,"temp":41,
           "total":25757220864,"used":1258291200})"_json},
      // Shared memory (an integrated card) does not read as a number.
      {" Intel Arc ,[N/A],[N/A],12,[N/A],[N/A],[N/A],[N/A]",
       R"({"busy":12,"fan":null,"name":"Intel Arc","power":null,"power_limit":null,"shared":true,"temp":null,
           "total":null,"used":null})"_json},
      {"Card, +8, 1.5, +3", R"({"busy":3,"fan":null,"name":"Card","power":null,"power_limit":null,"shared":false,
           "temp":null,"total":8388608,"used":null})"_json},
      {"Card, 8, 2, x, nan, inf, -inf, NaN",
       R"({"busy":null,"fan":null,"name":"Card","power":null,"power_limit":null,"shared":false,"temp":null,
           "total":8388608,"used":2097152})"_json},
      // Too large for 64 bits, or for 64 bits once in bytes.
      {"Card, 18446744073709551616, 17592186044416, 1, 1e3",
       R"({"busy":1,"fan":null,"name":"Card","power":null,"power_limit":null,"shared":true,"temp":1000,
           "total":null,"used":null})"_json},
      {"Card, 1, 2, -3, +40.5, 0x10, 1,", R"({"busy":null,"fan":null,"name":"Card","power":null,"power_limit":1,
           "shared":false,"temp":40.5,"total":1048576,"used":2097152})"_json},
      {"only, three, fields", nullptr},
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto gpu = media_machine_status(c.line);
    if (c.expected.is_null()) {
      EXPECT_FALSE(gpu) << c.line;
      continue;
    }
    ASSERT_TRUE(gpu) << c.line;
    EXPECT_EQ(*gpu, c.expected) << c.line << "\n" << gpu->dump();
  }
}

}  // namespace
}  // namespace tovan
