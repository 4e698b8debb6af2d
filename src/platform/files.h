#pragma once
// Files and folders: the one place that talks to the system's file calls.
// Everything above reads, writes and walks through these.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::platform {

// A failed file call: the system's error number, and one sentence for the user
// that names the file (never its contents), e.g. "Couldn't save settings.json:
// No space left on device".
struct FileError {
  int code = 0;
  std::string text;
  // The system's own words for the code ("No space left on device").
  std::string system_text() const;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// The system's words for an error number.
std::string system_error_text(int code);

enum class FileKind { file, folder, link, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // since the Unix epoch
  unsigned mode = 0;        // permission bits (07777)
  uint64_t file_id = 0;     // the inode: a file replaced by another one gets a new one
};

// What the path names (what a link points to, unless follow_links is off).
FileResult<FileInfo> file_info(const std::filesystem::path& path, bool follow_links = true);
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A folder, or a link to one; false for anything else or an error.
bool is_dir(const std::filesystem::path& path);
// A regular file, or a link to one; false for anything else or an error.
bool is_file(const std::filesystem::path& path);

// ---- reading ----

// Every read of a file goes through OpenFile::open, so only a regular file is
// read: a folder fails with EISDIR, a named pipe, socket or device with EINVAL
// (ENXIO for a socket), at once and without waiting for a writer.

// The whole file.
FileResult<std::string> read_file(const std::filesystem::path& path);
// The whole file when it holds at most max_size bytes; EFBIG, before anything
// is read, when it holds more.
FileResult<std::string> read_file_at_most(const std::filesystem::path& path, uint64_t max_size,
                                          bool follow_links = true);
// The whole file; nothing when it does not exist.
FileResult<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// A file opened for reading ranges of it again and again (a file another
// program may still be writing, or one sent piece by piece).
class OpenFile {
 public:
  // Only a regular file (see read_file); without follow_links a link at the
  // end of the path is refused with ELOOP.
  static FileResult<OpenFile> open(const std::filesystem::path& path, bool follow_links = true);
  // The same, refusing with EFBIG a file over max_size bytes.
  static FileResult<OpenFile> open_at_most(const std::filesystem::path& path, uint64_t max_size,
                                           bool follow_links = true);
  OpenFile(OpenFile&& other) noexcept;
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  // Size and kind when it was opened.
  uint64_t size() const { return size_; }
  // Always true: open() refuses anything else. Kept for readers that say so.
  bool is_regular() const { return true; }
  // Fills out from offset; fewer bytes only where the file ends.
  FileResult<size_t> read_at(uint64_t offset, std::span<char> out) const;
  // Exactly length bytes at offset, or fewer where the file ends.
  FileResult<std::string> read_range(uint64_t offset, uint64_t length) const;
  // From offset to the end as it is now.
  FileResult<std::string> read_rest(uint64_t offset) const;
  // A descriptor of the same open file for a C library that reads through one
  // of its own (it moves the shared offset; read_at never uses it). The caller
  // closes it.
  FileResult<int> duplicate_descriptor() const;
  // Which file it is: a file copied over another keeps its inode, one put
  // in its place gets a new one.
  FileResult<FileIdentity> identity() const;

 private:
  OpenFile(int fd, std::string name, uint64_t size);
  int fd_ = -1;
  std::string name_;  // for error sentences
  uint64_t size_ = 0;
};

// ---- writing ----

struct ReplaceOptions {
  // Permission bits of the new file, whatever the umask.
  unsigned mode = 0600;
  // A fixed temporary file instead of a fresh unique name in the target's
  // folder (a store's "<name>.json.tmp"); the caller makes sure one writer at a
  // time uses it. A leftover from an earlier crash is replaced.
  std::optional<std::filesystem::path> temp = std::nullopt;
};

// A whole-file replacement whose bytes arrive in pieces: written to a
// temporary file in the target's folder, flushed to disk and renamed over the
// target by commit(), then the folder flushed, so the target is never missing
// or half written. Dropped without a commit, it removes its temporary file.
class FileReplacement {
 public:
  static FileResult<FileReplacement> start(const std::filesystem::path& target, const ReplaceOptions& options = {});
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  FileResult<void> write(std::string_view bytes);
  // The pieces one after another, handed to the system a batch at a time,
  // never joined in memory first.
  FileResult<void> write(std::span<const std::string_view> pieces);
  FileResult<void> commit();

 private:
  FileReplacement(int fd, std::filesystem::path target, std::filesystem::path temp);
  void abandon() noexcept;
  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// A large file of which only the end changes is rewritten from `offset` on
// instead of whole. The new end goes first, whole and flushed, to `journal`
// beside the file (with the file's inode and the end's checksum), then over
// the file, which is cut to its new length and flushed; then the journal goes.
// Stopped at any point, the file is either still the old one or mended from
// the journal by finish_file_end_rewrite. The caller makes sure one writer at
// a time rewrites the file, and that offset is not past its end.
FileResult<void> rewrite_file_end(const std::filesystem::path& target, uint64_t offset,
                                  std::span<const std::string_view> end, const std::filesystem::path& journal);
// Finishes the rewrite a stop half way left in the journal: true when the
// target was mended from it. A journal cut short (the stop came before the
// target was touched) or one of another file (the target was since replaced)
// is removed and changes nothing. Nothing to do when there is no journal.
FileResult<bool> finish_file_end_rewrite(const std::filesystem::path& target, const std::filesystem::path& journal);

// Replaces the target whole with the bytes, the way FileReplacement does.
FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              const ReplaceOptions& options = {});

// Adds the bytes to the end of the file, creating it with the mode when missing.
FileResult<void> append_to_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);
// Creates an empty file (emptying one that is there), e.g. a marker.
FileResult<void> create_empty_file(const std::filesystem::path& path, unsigned mode = 0600);
// Creates an empty file only when nothing has the name yet (EEXIST otherwise),
// so two writers never pick the same new name.
FileResult<void> create_new_file(const std::filesystem::path& path, unsigned mode = 0600);
FileResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file (not a folder).
FileResult<void> remove_file(const std::filesystem::path& path);
// Creates a folder and its missing parents; the folder itself gets mode 0700.
FileResult<void> create_private_dir(const std::filesystem::path& dir);
// The same for base and every folder from it down to dir (dir is base or lies
// below it): each is created 0700, or narrowed to 0700 when it is there. The
// folders above base keep their modes.
FileResult<void> create_private_dirs_below(const std::filesystem::path& base, const std::filesystem::path& dir);
// The mode a new file gets from the user's umask (0666 without it), for files
// put in folders the user chose.
unsigned user_file_mode();

// Writes all the bytes to a descriptor using only async-signal-safe calls (for
// a crash report on standard error). Failures are dropped: there is no one to tell.
void write_to_descriptor(int fd, std::string_view bytes) noexcept;

// ---- folders ----

struct DirEntry {
  std::filesystem::path path;  // the folder as given, then the entry's name
  // What the entry is; with follow_links, what a link points to (a link whose
  // target is gone stays FileKind::link).
  FileKind kind = FileKind::other;
  bool is_link = false;
};

struct WalkOptions {
  bool recursive = false;
  // Links count as what they point to, and a linked folder is entered when
  // recursive (each folder once).
  bool follow_links = false;
};

// Visits the folder's entries in listing order (depth first below them when
// recursive); visit returns false to stop. Entries and folders that cannot be
// read are passed over; only a folder that cannot be opened at the top is an error.
FileResult<void> walk_dir(const std::filesystem::path& folder, const WalkOptions& options,
                          const std::function<bool(const DirEntry&)>& visit);
// The entries walk_dir visits; none when the folder cannot be opened.
std::vector<DirEntry> list_dir(const std::filesystem::path& folder, const WalkOptions& options = {});

#ifdef TOVAN_TEST_HOOKS
// Makes the rename step of every replacement fail (with EIO), as a crash
// between writing a temporary file and moving it into place would.
void fail_renames_for_tests(bool fail);
// Makes the next rewrite_file_end stop as a kill would, once `bytes` bytes
// of its file writes (journal first, then the target) have reached the files,
// or after its step `step` (1: journal written, 2: journal flushed, 3: end
// written, 4: target cut to length, 5: target flushed); -1 for neither.
void stop_end_rewrite_for_tests(int64_t bytes, int step);
#endif

}  // namespace tovan::platform
