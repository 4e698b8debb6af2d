// The libraries the program loads on first use must not come back onto its
// link line: each one linked costs every start the dynamic loader's work
// before the port is bound. Read from the built program's own dynamic section.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

template <class T>
bool read_at(std::ifstream& in, uint64_t offset, T& out, size_t count = 1) {
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&out), static_cast<std::streamsize>(sizeof(out) * count)));
}

// The DT_NEEDED names of a 64-bit ELF program; empty when it can't be read.
std::vector<std::string> needed_libraries(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!read_at(in, header.e_phoff, segments[0], segments.size())) return {};
  auto file_offset = [&](uint64_t address) -> uint64_t {
    for (const auto& s : segments)
      if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
        return address - s.p_vaddr + s.p_offset;
    return 0;
  };
  std::vector<Elf64_Dyn> entries;
  for (const auto& s : segments)
    if (s.p_type == PT_DYNAMIC) {
      entries.resize(s.p_filesz / sizeof(Elf64_Dyn));
      if (entries.empty() || !read_at(in, s.p_offset, entries[0], entries.size())) return {};
    }
  uint64_t strings = 0;
  for (const auto& e : entries)
    if (e.d_tag == DT_STRTAB) strings = file_offset(e.d_un.d_ptr);
  if (!strings) return {};
  std::vector<std::string> names;
  for (const auto& e : entries)
    if (e.d_tag == DT_NEEDED) {
      in.seekg(static_cast<std::streamoff>(strings + e.d_un.d_val));
      std::string name;
      std::getline(in, name, '\0');
      names.push_back(name);
    }
  return names;
}

TEST(Libraries, TheProgramLinksNoneOfThoseItLoadsOnFirstUse) {
  const auto needed = needed_libraries(TOVAN_BINARY);
  ASSERT_FALSE(needed.empty()) << TOVAN_BINARY;
  // A linked library it does need, so the reading above is known to work.
  EXPECT_NE(std::find_if(needed.begin(), needed.end(), [](const auto& n) { return n.starts_with("libstdc++."); }),
            needed.end());
  // OpenSSL, the tray's sd-bus, SQLite, the HTTP client, the unpacker and the picture decoders.
  for (const char* deferred : {"libssl.", "libcrypto.", "libsystemd.", "libsqlite3.", "libcurl.", "libarchive.",
                               "libjpeg.", "libpng", "libwebp.", "libgif."})
    for (const auto& name : needed) EXPECT_FALSE(name.starts_with(deferred)) << name;
}

// The Brotli decoder and the QR encoder are linked in from their archives: no
// start pays for loading them.
TEST(Libraries, TheSmallLibrariesOfItsOwnInputsAreLinkedIn) {
  const auto needed = needed_libraries(TOVAN_BINARY);
  ASSERT_FALSE(needed.empty()) << TOVAN_BINARY;
  for (const char* linked_in : {"libbrotlidec.", "libbrotlicommon.", "libqrcodegencpp."})
    for (const auto& name : needed) EXPECT_FALSE(name.starts_with(linked_in)) << name;
}

}  // namespace
