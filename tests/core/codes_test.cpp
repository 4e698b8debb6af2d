#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/codes.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

using test::ScopedEnv;

TEST(MachinePcId, DerivesFromTheLastWordOfTheToolOutput) {
  const std::string guid = "4c4c4544-0042-3510-8052-b4c04f4a4e32";
  // The Windows registry tool's output and this system's machine-id file give the same id.
  const std::string reg_output =
      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    " + guid +
      "\r\n\r\n";
  EXPECT_EQ(machine_pc_id_from_output(reg_output), "m8agmk67");
  EXPECT_EQ(machine_pc_id_from_output(guid + "\n"), "m8agmk67");
  // Eight bytes is enough; seven is not; nothing is nothing.
  EXPECT_EQ(machine_pc_id_from_output("12345678").size(), 8u);
  EXPECT_EQ(machine_pc_id_from_output("a 1234567"), "");
  EXPECT_EQ(machine_pc_id_from_output(" \n"), "");
  // Case is kept: another case is another id.
  EXPECT_NE(machine_pc_id_from_output("4C4C4544-0042-3510-8052-B4C04F4A4E32"), "m8agmk67");
}

TEST(MachinePcId, IsAlwaysEightAlphabetSymbols) {
  const auto id = machine_pc_id();
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_NE(k_code_alphabet.find(c), std::string_view::npos);
}

TEST(RandomCode, UsesOnlyTheAlphabetAndEverySymbol) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const auto code = random_code(32);
    ASSERT_EQ(code.size(), 32u);
    for (char c : code) {
      ASSERT_NE(k_code_alphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 31u);
  EXPECT_NE(random_code(16), random_code(16));
}

TEST(AccessCode, HasThreeGroupsOfFour) {
  const auto code = make_access_code();
  ASSERT_EQ(code.size(), 20u);
  EXPECT_EQ(code.substr(0, 6), "tovan-");
  EXPECT_EQ(code[10], '-');
  EXPECT_EQ(code[15], '-');
  for (size_t i : {6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 18, 19})
    EXPECT_NE(k_code_alphabet.find(code[i]), std::string_view::npos);
  EXPECT_EQ(random_bytes(3).size(), 3u);
}

// The random source is the kernel's: every length comes back whole, a long
// one in more than one read, and two draws differ.
TEST(RandomBytes, EveryLengthIsFilledAfresh) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{257}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const auto a = random_bytes(n);
    const auto b = random_bytes(n);
    ASSERT_EQ(a.size(), n);
    ASSERT_EQ(b.size(), n);
    if (n >= 32) {
      EXPECT_NE(a, b);
    }
    if (n >= (size_t{1} << 20)) {
      // A megabyte that was only partly written would keep its zeros.
      std::set<uint8_t> values(a.begin(), a.end());
      EXPECT_EQ(values.size(), 256u);
      EXPECT_LT(std::count(a.end() - 4096, a.end(), uint8_t{0}), 64);
    }
  }
}

TEST(PcName, ComesFromComputerNameTrimmed) {
  {
    ScopedEnv e("COMPUTERNAME", "  Desk-01\n");
    EXPECT_EQ(pc_name(), "Desk-01");
  }
  {
    ScopedEnv e("COMPUTERNAME", " \t ");
    EXPECT_EQ(pc_name(), "This PC");
  }
  {
    ScopedEnv e("COMPUTERNAME", nullptr);
    EXPECT_FALSE(pc_name().empty());  // /etc/hostname, else "This PC"
  }
}

TEST(Sha256Hex, IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tovan
