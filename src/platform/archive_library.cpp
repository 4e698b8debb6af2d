// libarchive, loaded when the first archive is unpacked rather than when the
// program starts: it and the compression and XML libraries it brings along
// cost every start the dynamic loader's work, for a step (a voice download)
// that most runs never take. The functions the unpacker calls are defined
// here and forward to the library once it is loaded; the program does not
// link libarchive, so nothing else can bind to these.
#include <archive.h>
#include <archive_entry.h>

#include "platform/shared_library.h"

namespace tovan::platform {
namespace {

constexpr const char* k_archive_soname = "libarchive.so.13";

struct ArchiveFunctions {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_support_filter_all) support_filter_all;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_support_format_gnutar) support_format_gnutar;
  decltype(&archive_read_support_format_zip) support_format_zip;
  decltype(&archive_read_open_filename) open_filename;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_perm) entry_perm;
};

// Every function, or none.
const ArchiveFunctions* archive_functions() {
  static const ArchiveFunctions* loaded = []() -> const ArchiveFunctions* {
    static ArchiveFunctions f{};
    SharedLibrary lib(k_archive_soname);
    lib.take(f.read_new, "archive_read_new");
    lib.take(f.read_free, "archive_read_free");
    lib.take(f.support_filter_all, "archive_read_support_filter_all");
    lib.take(f.support_format_tar, "archive_read_support_format_tar");
    lib.take(f.support_format_gnutar, "archive_read_support_format_gnutar");
    lib.take(f.support_format_zip, "archive_read_support_format_zip");
    lib.take(f.open_filename, "archive_read_open_filename");
    lib.take(f.next_header, "archive_read_next_header");
    lib.take(f.read_data, "archive_read_data");
    lib.take(f.error_string, "archive_error_string");
    lib.take(f.entry_pathname, "archive_entry_pathname");
    lib.take(f.entry_filetype, "archive_entry_filetype");
    lib.take(f.entry_hardlink, "archive_entry_hardlink");
    lib.take(f.entry_symlink, "archive_entry_symlink");
    lib.take(f.entry_size_is_set, "archive_entry_size_is_set");
    lib.take(f.entry_size, "archive_entry_size");
    lib.take(f.entry_perm, "archive_entry_perm");
    return lib.done() ? &f : nullptr;
  }();
  return loaded;
}

// An archive handle is only ever made by a loaded library, so the calls that
// take one find it loaded.
const ArchiveFunctions& loaded_archive_functions() { return *archive_functions(); }

}  // namespace
}  // namespace tovan::platform

using tovan::platform::archive_functions;
using tovan::platform::loaded_archive_functions;

extern "C" {

// Nothing when the library can't be loaded: the unpacker reports that it
// could not start reading.
struct archive* archive_read_new(void) {
  const auto* f = archive_functions();
  return f ? f->read_new() : nullptr;
}

int archive_read_free(struct archive* a) { return a ? loaded_archive_functions().read_free(a) : ARCHIVE_OK; }

int archive_read_support_filter_all(struct archive* a) { return loaded_archive_functions().support_filter_all(a); }

int archive_read_support_format_tar(struct archive* a) { return loaded_archive_functions().support_format_tar(a); }

int archive_read_support_format_gnutar(struct archive* a) {
  return loaded_archive_functions().support_format_gnutar(a);
}

int archive_read_support_format_zip(struct archive* a) { return loaded_archive_functions().support_format_zip(a); }

int archive_read_open_filename(struct archive* a, const char* name, size_t block_size) {
  return loaded_archive_functions().open_filename(a, name, block_size);
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  return loaded_archive_functions().next_header(a, entry);
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  return loaded_archive_functions().read_data(a, buffer, size);
}

const char* archive_error_string(struct archive* a) { return loaded_archive_functions().error_string(a); }

const char* archive_entry_pathname(struct archive_entry* e) { return loaded_archive_functions().entry_pathname(e); }

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return loaded_archive_functions().entry_filetype(e); }

const char* archive_entry_hardlink(struct archive_entry* e) { return loaded_archive_functions().entry_hardlink(e); }

const char* archive_entry_symlink(struct archive_entry* e) { return loaded_archive_functions().entry_symlink(e); }

int archive_entry_size_is_set(struct archive_entry* e) { return loaded_archive_functions().entry_size_is_set(e); }

la_int64_t archive_entry_size(struct archive_entry* e) { return loaded_archive_functions().entry_size(e); }

__LA_MODE_T archive_entry_perm(struct archive_entry* e) { return loaded_archive_functions().entry_perm(e); }

}  // extern "C"
