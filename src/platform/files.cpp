/*
 * Reads, replaces, mends and lists files with POSIX calls, turning each errno into a FileError
 * that names the file. The read_file variants open through OpenFile, which owns one descriptor and
 * reads by explicit offset. Whole-file saves go through FileReplacement: start, any number of
 * writes, then commit, which flushes before it renames. rewrite_file_end instead writes a
 * checksummed journal and then changes the target in place; after a stop, finish_file_end_rewrite
 * replays that journal. Folder walks read one folder into a list and close it before visiting its
 * entries. The only state shared between calls is the three atomics for the test hooks.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_calls.h"

namespace tovan::platform {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_fail_renames{false};
// Test hooks of rewrite_file_end: bytes it may still write, and the step after
// which it stops (-1: none).
std::atomic<int64_t> g_end_rewrite_bytes{-1};
std::atomic<int> g_end_rewrite_step{-1};

// 65536 bytes, small enough for read_to_end to keep its buffer on the stack.
constexpr size_t k_read_piece = 1 << 16;

// A path that ends in a slash has an empty filename, so the whole path stands in and an error
// sentence always has something to name.
std::string name_of(const fs::path& path) {
  auto name = path.filename().string();
  return name.empty() ? path.string() : name;
}

using file_calls::failure;
using file_calls::open_retrying;

// Fills the span from offset; fewer bytes only at the end of the file.
std::expected<size_t, int> pread_full(int fd, uint64_t offset, std::span<char> out) {
  // pread takes its own offset and leaves the descriptor's alone, so reads of different ranges
  // never disturb each other. The loop is needed because one call may return less than was asked
  // before the end is reached.
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // Zero means the end of the file. The short count that results is how read_to_end knows it is
    // done.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::expected<void, int> write_full(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A zero-byte result for a non-empty write would repeat forever, so it counts as an I/O error.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes the pieces in order with as few calls as the system's batch size
// allows, going on after a short write.
std::expected<void, int> write_pieces_full(int fd, std::span<const std::string_view> pieces) {
  constexpr size_t k_batch = 1024;  // IOV_MAX on Linux
  iovec batch[k_batch];
  size_t next = 0;    // the first piece not yet in a batch
  size_t offset = 0;  // bytes of pieces[next] already written
  // Each round gathers a batch from (next, offset), writes it, then moves that position past what
  // was taken. With pieces "abc" and "defg" and a writev that returns 5, the first piece uses 3,
  // the remaining 2 become offset 2 in the second, and the next round starts at "fg".
  while (next < pieces.size()) {
    size_t count = 0;
    for (size_t i = next; i < pieces.size() && count < k_batch; ++i) {
      // Only the first piece of a batch can be partly written; the later ones start at their
      // beginning.
      const size_t skip = i == next ? offset : 0;
      // Offset stays below the size of a piece that has bytes left, so this passes over empty
      // pieces only.
      if (pieces[i].size() == skip) continue;
      batch[count++] = {const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
    }
    // Nothing but empty pieces is left, so the work is done; calling writev with no buffers would
    // not move next forward.
    if (count == 0) return {};
    ssize_t n = ::writev(fd, batch, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    // Past what was written, whole pieces first.
    auto left = static_cast<size_t>(n);
    while (next < pieces.size()) {
      const size_t rest = pieces[next].size() - offset;
      // Strictly less: a piece that was written exactly to its end, or an empty one, falls through
      // and is stepped over.
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      offset = 0;
      ++next;
    }
  }
  return {};
}

// Reads from offset to the end as it is now.
std::expected<std::string, int> read_to_end(int fd, uint64_t offset, uint64_t size_hint) {
  std::string out;
  // The hint only saves reallocations; the loop decides where the end is. The comparison also
  // keeps the unsigned subtraction from wrapping when offset lies past the hinted size.
  if (size_hint > offset) out.reserve(static_cast<size_t>(size_hint - offset));
  char buffer[k_read_piece];
  for (;;) {
    auto n = pread_full(fd, offset, std::span<char>(buffer, sizeof buffer));
    if (!n) return std::unexpected(n.error());
    out.append(buffer, *n);
    offset += *n;
    // A short piece marks the end. A file of exactly 65536 bytes therefore takes a second read,
    // which returns 0.
    if (*n < sizeof buffer) return out;
  }
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::file;
  if (S_ISDIR(mode)) return FileKind::folder;
  if (S_ISLNK(mode)) return FileKind::link;
  return FileKind::other;
}

int64_t modified_ns_of(const struct stat& st) {
  // Times before the epoch work too: tv_sec -1 with tv_nsec 500000000 gives -500000000.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Flushes a folder's entries (a rename in it) to disk; a failure only costs
// durability across a power cut, never the data, so it is not reported.
void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Repeats only when a signal interrupted the open. Any other failure returns -1 with errno still
// set for the caller to read.
int file_calls::open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The code is passed in rather than read from errno here, because callers often close or unlink
// something between the failing call and this one. Only the last part of the path goes into the
// sentence.
FileError file_calls::failure(int code, std::string_view doing, const fs::path& path) {
  FileError e;
  e.code = code;
  e.text = "Couldn't " + std::string(doing) + " " + name_of(path) + ": " + system_error_text(code);
  return e;
}

std::string system_error_text(int code) { return std::system_category().message(code); }

std::string FileError::system_text() const { return system_error_text(code); }

FileResult<FileInfo> file_info(const fs::path& path, bool follow_links) {
  struct stat st {};
  // With follow_links the result is never FileKind::link, since stat describes what the link leads
  // to; a dangling link is then an error.
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return std::unexpected(failure(errno, "read", path));
  return FileInfo{kind_of(st.st_mode), static_cast<uint64_t>(st.st_size), modified_ns_of(st),
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<uint64_t>(st.st_ino)};
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- reading ----

FileResult<std::string> read_file(const fs::path& path) {
  auto file = OpenFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Reads until the end is met, not up to the size seen at opening, so files that report size 0
  // but have content, as under /proc, come back whole. user_file_mode relies on this.
  return file->read_rest(0);
}

FileResult<std::string> read_file_at_most(const fs::path& path, uint64_t max_size, bool follow_links) {
  auto file = OpenFile::open_at_most(path, max_size, follow_links);
  if (!file) return std::unexpected(std::move(file.error()));
  // A file that grew since it was opened is still held to the ceiling.
  auto bytes = file->read_range(0, std::min<uint64_t>(file->size(), max_size) + 1);
  if (bytes && bytes->size() > max_size) return std::unexpected(failure(EFBIG, "read", path));
  return bytes;
}

FileResult<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only a missing name counts as absent; a file that exists but cannot be opened or read stays an
  // error.
  if (bytes.error().code == ENOENT) return std::optional<std::string>{};
  return std::unexpected(std::move(bytes.error()));
}

OpenFile::OpenFile(int fd, std::string name, uint64_t size) : fd_(fd), name_(std::move(name)), size_(size) {}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
OpenFile::OpenFile(OpenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), size_(other.size_) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    size_ = other.size_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

FileResult<OpenFile> OpenFile::open(const fs::path& path, bool follow_links) {
  // Without O_NONBLOCK a named pipe holds the thread in open() until some
  // program writes to it, and a device may never end; both are turned away
  // before anything is read.
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(failure(errno, "read", path));
  // The error number arrives by value, taken from errno before close() can change it.
  auto refuse = [&](int err) {
    ::close(fd);
    return std::unexpected(failure(err, "read", path));
  };
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks hold for the very file that will
  // be read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return refuse(errno);
  if (S_ISDIR(st.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
  // O_NONBLOCK was only wanted for the open itself. It is a flag of the open file, so copies from
  // duplicate_descriptor would share it if it stayed.
  if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return refuse(errno);
  return OpenFile(fd, name_of(path), static_cast<uint64_t>(st.st_size));
}

FileResult<OpenFile> OpenFile::open_at_most(const fs::path& path, uint64_t max_size, bool follow_links) {
  auto file = open(path, follow_links);
  // Compares the size taken at opening, so no content is read. Returning the error destroys the
  // OpenFile, which closes the descriptor.
  if (file && file->size() > max_size) return std::unexpected(failure(EFBIG, "read", path));
  return file;
}

FileResult<int> OpenFile::duplicate_descriptor() const {
  // The copy is closed on exec like the original, and stays valid after this OpenFile is gone.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failure(errno, "read", name_));
  return fd;
}

FileResult<size_t> OpenFile::read_at(uint64_t offset, std::span<char> out) const {
  auto n = pread_full(fd_, offset, out);
  if (!n) return std::unexpected(failure(n.error(), "read", name_));
  return *n;
}

FileResult<FileIdentity> OpenFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(failure(errno, "read", name_));
  // Inode numbers are unique only within one device, so both are needed to tell files apart.
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileResult<std::string> OpenFile::read_range(uint64_t offset, uint64_t length) const {
  // Filled by the read itself: zeroing it first costs as much as the read.
  std::string bytes;
  FileResult<size_t> n = 0;
  // The callback returns how many bytes count, so a read that meets the end shortens the string
  // and a failed one leaves it empty, with the error carried out through n. The full length is
  // allocated up front even when the file is shorter, so callers should bound it.
  bytes.resize_and_overwrite(static_cast<size_t>(length), [&](char* data, size_t size) {
    n = read_at(offset, std::span<char>(data, size));
    return n ? *n : 0;
  });
  if (!n) return std::unexpected(std::move(n.error()));
  return bytes;
}

FileResult<std::string> OpenFile::read_rest(uint64_t offset) const {
  auto bytes = read_to_end(fd_, offset, size_);
  if (!bytes) return std::unexpected(failure(bytes.error(), "read", name_));
  return std::move(*bytes);
}

// ---- writing ----

FileReplacement::FileReplacement(int fd, fs::path target, fs::path temp)
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

// As with OpenFile, the descriptor moves by exchange. The source's temp_ is cleared explicitly
// because a moved-from path has no promised value, and a leftover name would make its destructor
// unlink the file now owned here.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // An uncommitted replacement already held here is dropped first, along with its temporary
    // file.
    abandon();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

// Safe to repeat: the descriptor becomes -1 and the name empty, so a failed write followed by the
// destructor cleans up once. After a successful commit both are already unset and nothing is
// unlinked.
void FileReplacement::abandon() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

FileResult<FileReplacement> FileReplacement::start(const fs::path& target, const ReplaceOptions& options) {
  fs::path temp;
  int fd = -1;
  if (options.temp) {
    // A leftover is emptied; a link in its place is refused, never followed.
    temp = *options.temp;
    fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  } else {
    const fs::path folder = target.parent_path();
    // For settings.json the pattern is ".settings.json.XXXXXX.tmp". Using the target's folder
    // keeps both names on one filesystem, which rename() needs.
    std::string pattern = (folder.empty() ? fs::path(".") : folder) / ("." + target.filename().string() + ".XXXXXX.tmp");
    // The 4 is the length of ".tmp", the suffix after the X's. mkostemps writes the chosen name
    // into pattern, so temp is taken from it only afterwards.
    fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    temp = pattern;
  }
  if (fd < 0) return std::unexpected(failure(errno, "save", target));
  // From here the object owns the descriptor and the temporary file, so the failing return below
  // cleans up both.
  FileReplacement replacement(fd, target, std::move(temp));
  // Set explicitly because the umask affects the mode at creation, and a reused fixed temporary
  // file keeps whatever mode it had.
  if (::fchmod(fd, static_cast<mode_t>(options.mode & 07777)) != 0)
    return std::unexpected(failure(errno, "save", target));
  return replacement;
}

FileResult<void> FileReplacement::write(std::string_view bytes) {
  // The descriptor is gone after a commit, a failed write or a move, so late calls get EBADF.
  if (fd_ < 0) return std::unexpected(failure(EBADF, "save", target_));
  if (auto written = write_full(fd_, bytes); !written) {
    // A failed write ends the whole replacement: the temporary file is removed, the target stays
    // as it was, and a later commit fails.
    abandon();
    return std::unexpected(failure(written.error(), "save", target_));
  }
  return {};
}

FileResult<void> FileReplacement::write(std::span<const std::string_view> pieces) {
  if (fd_ < 0) return std::unexpected(failure(EBADF, "save", target_));
  if (auto written = write_pieces_full(fd_, pieces); !written) {
    abandon();
    return std::unexpected(failure(written.error(), "save", target_));
  }
  return {};
}

FileResult<void> FileReplacement::commit() {
  if (fd_ < 0) return std::unexpected(failure(EBADF, "save", target_));
  // The bytes must be on disk before the rename; otherwise a power cut could leave the target's
  // name on a file whose content never arrived. The first error is kept and later steps are
  // skipped, except the close.
  int err = ::fsync(fd_) == 0 ? 0 : errno;
  if (::close(std::exchange(fd_, -1)) != 0 && !err) err = errno;
  if (!err && g_fail_renames.load()) err = EIO;
  if (!err && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
  if (err) {
    abandon();
    return std::unexpected(failure(err, "save", target_));
  }
  // The temporary name no longer belongs to this object; clearing it keeps the destructor from
  // unlinking whatever might take that name next.
  temp_.clear();
  sync_folder(target_.parent_path());
  return {};
}

FileResult<void> replace_file(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  auto replacement = FileReplacement::start(target, options);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  // On failure the replacement has already removed its temporary file, so there is nothing to undo
  // here.
  if (auto written = replacement->write(bytes); !written) return written;
  return replacement->commit();
}

// ---- rewriting a file's end in place ----

namespace {

constexpr std::string_view k_end_journal_mark = "tovan-file-end 1";

// Hashes the pieces as one run of bytes, so where they are split makes no difference: "ab" and "c"
// give the same value as "abc". That lets the journal's reader check in one piece what the writer
// hashed in several.
uint64_t fnv1a(std::span<const std::string_view> pieces) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const auto piece : pieces)
    for (const unsigned char c : piece) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

// The test hooks' stand-in for a kill: true once the step's work must stop.
bool stop_after_step(int step) {
#ifdef TOVAN_TEST_HOOKS
  // Fires once and then disarms itself, so a mend that runs afterwards through the same steps is
  // not stopped too.
  if (g_end_rewrite_step.load() == step) {
    g_end_rewrite_step.store(-1);
    return true;
  }
#else
  (void)step;
#endif
  return false;
}

// Writes the pieces at the descriptor's offset; under the test hook only as
// many bytes as it still allows (EINTR, never retried, when it ran out).
std::expected<void, int> write_end_pieces(int fd, std::span<const std::string_view> pieces) {
#ifdef TOVAN_TEST_HOOKS
  // The budget is shared by successive writes. With 60 allowed and a 50-byte journal, 10 remain
  // for the target; a 20-byte end then gets its first 10 bytes and EINTR, and the hook is switched
  // off.
  if (int64_t budget = g_end_rewrite_bytes.load(); budget >= 0) {
    std::string joined;
    for (const auto piece : pieces) joined += piece;
    const size_t allowed = std::min<size_t>(joined.size(), static_cast<size_t>(budget));
    g_end_rewrite_bytes.store(budget - static_cast<int64_t>(allowed));
    if (auto written = write_full(fd, std::string_view(joined).substr(0, allowed)); !written) return written;
    if (allowed < joined.size()) {
      g_end_rewrite_bytes.store(-1);
      return std::unexpected(EINTR);
    }
    return {};
  }
#endif
  return write_pieces_full(fd, pieces);
}

// One parsed journal. length is the target's total size after the rewrite, not the size of the
// end, so end holds length - offset bytes.
struct EndJournal {
  uint64_t inode = 0, offset = 0, length = 0, hash = 0;
  std::string end;
};

// The journal's record, when it is whole.
std::optional<EndJournal> read_end_journal(std::string_view bytes) {
  const size_t line_end = bytes.find('\n');
  // Without the newline the header itself was cut short, so none of its numbers can be used.
  if (line_end == std::string_view::npos || !bytes.starts_with(k_end_journal_mark)) return std::nullopt;
  EndJournal journal;
  const std::string line(bytes.substr(k_end_journal_mark.size(), line_end - k_end_journal_mark.size()));
  char extra = 0;
  unsigned long long inode = 0, offset = 0, length = 0, hash = 0;
  // Exactly four conversions must succeed. The trailing %c would take any leftover character and
  // make it five, so a line with extra text is rejected.
  if (std::sscanf(line.c_str(), " %llu %llu %llu %llx%c", &inode, &offset, &length, &hash, &extra) != 4) return std::nullopt;
  journal.inode = inode;
  journal.offset = offset;
  journal.length = length;
  journal.hash = hash;
  const std::string_view end = bytes.substr(line_end + 1);
  // With offset 100 and length 120, exactly 20 bytes must follow the header; a journal cut after
  // 15 is not whole. The first test keeps the subtraction from wrapping.
  if (length < offset || end.size() != length - offset) return std::nullopt;
  const std::string_view pieces[] = {end};
  // Catches an end that has the right size but not the right bytes.
  if (fnv1a(pieces) != journal.hash) return std::nullopt;
  journal.end = std::string(end);
  return journal;
}

// Puts the end in place over an open target: written at offset, cut to
// length, flushed.
std::expected<void, int> put_end(int fd, uint64_t offset, uint64_t length, std::span<const std::string_view> end) {
  // Depends only on its arguments, not on what the target holds past offset, so running it again
  // after a partial run gives the same file. That is what lets a mend simply repeat it.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
  if (auto written = write_end_pieces(fd, end); !written) return written;
  if (stop_after_step(3)) return std::unexpected(EINTR);
  // Needed when the new end is shorter: a 200-byte file rewritten from 100 with 20 bytes would
  // otherwise keep its old bytes 120 to 199.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return std::unexpected(errno);
  if (stop_after_step(4)) return std::unexpected(EINTR);
  // fdatasync also flushes a changed file size, which is needed to read the data back. It must
  // succeed before the caller removes the journal.
  if (::fdatasync(fd) != 0) return std::unexpected(errno);
  if (stop_after_step(5)) return std::unexpected(EINTR);
  return {};
}

}  // namespace

// The target is opened and checked before the journal is created, so a wrong target leaves no
// journal behind. After that the order is fixed: journal flushed, its folder flushed, target
// changed and flushed, journal unlinked. At each moment either the old file is intact or a whole
// journal is on disk.
FileResult<void> rewrite_file_end(const fs::path& target, uint64_t offset, std::span<const std::string_view> end,
                                  const fs::path& journal) {
  const int fd = open_retrying(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(errno, "save", target));
  const auto fail = [&](int code) {
    ::close(fd);
    return std::unexpected(failure(code, "save", target));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  // An offset past the end would leave a gap of zeros. One equal to the size is allowed and is a
  // plain append.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < offset) return fail(EINVAL);
  uint64_t length = offset;
  for (const auto piece : end) length += piece.size();

  // The journal first, whole and on disk with its name, before the target is touched.
  const int jfd = open_retrying(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (jfd < 0) return fail(errno);
  // The header holds the mark, inode, offset, final length and hexadecimal checksum on one line;
  // the raw end follows the newline. read_end_journal must parse exactly this layout.
  const std::string header = fmt::format("{} {} {} {} {:x}\n", k_end_journal_mark, static_cast<uint64_t>(st.st_ino),
                                         offset, length, fnv1a(end));
  std::vector<std::string_view> record;
  record.reserve(end.size() + 1);
  // The record only views the header and the caller's pieces, so a large end is not copied to
  // build it.
  record.push_back(header);
  record.insert(record.end(), end.begin(), end.end());
  int err = 0;
  // The write loops retry real interruptions themselves, so EINTR from here means the test hook
  // ran out of bytes.
  if (auto written = write_end_pieces(jfd, record); !written) err = written.error();
  if (!err && stop_after_step(1)) err = EINTR;
  if (!err && ::fdatasync(jfd) != 0) err = errno;
  if (::close(jfd) != 0 && !err) err = errno;
  if (err == EINTR) return fail(err);  // a stop: whatever is on disk stays as it is
  // The target has not been touched yet, so after a real failure the incomplete journal is of no
  // use and is deleted.
  if (err) {
    ::unlink(journal.c_str());
    return fail(err);
  }
  sync_folder(journal.parent_path());
  if (stop_after_step(2)) return fail(EINTR);

  // Failing from here, the target may be half rewritten: the journal stays to mend it.
  if (auto put = put_end(fd, offset, length, end); !put) return fail(put.error());
  // A failed close also keeps the journal, so the end can still be written again.
  if (::close(fd) != 0) return std::unexpected(failure(errno, "save", target));
  ::unlink(journal.c_str());
  return {};
}

FileResult<bool> finish_file_end_rewrite(const fs::path& target, const fs::path& journal) {
  auto bytes = read_file_if_present(journal);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // No journal means that no rewrite was left unfinished.
  if (!*bytes) return false;
  const auto record = read_end_journal(**bytes);
  bool mended = false;
  if (record) {
    const int fd = open_retrying(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // A target replaced through a rename has a new inode, and writing the old end over it would
    // damage the newer content. One that is now shorter than offset no longer has the beginning
    // this end belongs to.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_ino) == record->inode &&
        static_cast<uint64_t>(st.st_size) >= record->offset) {
      const std::string_view end[] = {record->end};
      // A failed mend returns before the unlink, so the journal is still there for another try.
      if (auto put = put_end(fd, record->offset, record->length, end); !put) {
        ::close(fd);
        return std::unexpected(failure(put.error(), "mend", target));
      }
      mended = true;
    }
    if (fd >= 0) ::close(fd);
  }
  // A journal that is already gone is fine. If the removal fails, the error is returned even
  // though the target may be mended; a later call just writes the same end again.
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return std::unexpected(failure(errno, "remove", journal));
  return mended;
}

FileResult<void> append_to_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  // The mode matters only when the file is created, and the umask still narrows it. O_APPEND
  // places each write at the current end, even when another writer has added to the file.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(failure(errno, "write to", path));
  auto written = write_full(fd, bytes);
  // The first error is reported, and the close happens either way. Bytes appended before a failure
  // stay in the file.
  int err = written ? 0 : written.error();
  if (::close(fd) != 0 && !err) err = errno;
  if (err) return std::unexpected(failure(err, "write to", path));
  return {};
}

FileResult<void> create_empty_file(const fs::path& path, unsigned mode) {
  // A file that is already there is emptied but keeps its permission bits.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) return std::unexpected(failure(errno, "create", path));
  if (::close(fd) != 0) return std::unexpected(failure(errno, "create", path));
  return {};
}

FileResult<void> create_new_file(const fs::path& path, unsigned mode) {
  // O_EXCL makes the check and the creation one step, so of two callers racing for a name exactly
  // one succeeds. A link with that name, even a dangling one, also counts as taken.
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  if (fd < 0) return std::unexpected(failure(errno, "create", path));
  if (::close(fd) != 0) return std::unexpected(failure(errno, "create", path));
  return {};
}

FileResult<void> rename_file(const fs::path& from, const fs::path& to) {
  // An existing file at the new name is replaced without a warning.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(failure(errno, "rename", from));
  return {};
}

FileResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(failure(errno, "remove", path));
  return {};
}

FileResult<void> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The result is judged by the stat below, not by ec: what counts is that a folder is there,
  // whoever made it. ec only supplies the reason when none is. Parents created on the way get the
  // default mode, not 0700.
  fs::create_directories(dir, ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(failure(ec ? ec.value() : ENOTDIR, "create the folder", dir));
  // Only when it is not private yet: a change of mode, even to the same one,
  // tells whoever watches the folder that it changed (the chat list would
  // look at every chat again after each save).
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(failure(errno, "protect the folder", dir));
  return {};
}

FileResult<void> create_private_dirs_below(const fs::path& base, const fs::path& dir) {
  // Compares the paths as text, without resolving links. For base /a/b, the dir /a/b/c/d gives
  // "c/d", /a/b itself gives "." and /a/x gives "../x", which is refused. Mixing an absolute and a
  // relative path gives an empty result, also refused.
  const fs::path below = dir.lexically_normal().lexically_relative(base.lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::unexpected(failure(EINVAL, "create the folder", dir));
  fs::path folder = base;
  // Goes from the top down, so each folder is already private when the next one is made inside it.
  if (auto made = create_private_dir(folder); !made) return made;
  for (const auto& part : below) {
    if (part == ".") continue;
    folder /= part;
    if (auto made = create_private_dir(folder); !made) return made;
  }
  return {};
}

unsigned user_file_mode() {
  // Reading the umask through umask() would change it for every thread meanwhile.
  unsigned mask = 022;
  if (auto status = read_file("/proc/self/status")) {
    const auto at = status->find("\nUmask:");
    // 7 is the length of "\nUmask:". strtoul skips the blank after it and reads the digits as
    // octal. The leading newline ties the match to the start of a line.
    if (at != std::string::npos) mask = static_cast<unsigned>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }
  // A mask of 022 gives 0644, and 077 gives 0600.
  return 0666u & ~mask & 0777u;
}

void write_to_descriptor(int fd, std::string_view bytes) noexcept {
  // Uses nothing but write() and local variables, with no allocation or lock, so it can run inside
  // a signal handler.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// ---- folders ----

namespace {

// Device and inode identify a folder whatever path led to it. The ordering exists so that std::set
// can hold it.
struct FolderId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FolderId&) const = default;
};

// The state of one walk_dir call. It refers to the caller's options and visitor, so it must not
// outlive that call. read_folder lists a folder and walk visits the list, calling both again for
// each subfolder.
struct Walk {
  const WalkOptions& options;
  const std::function<bool(const DirEntry&)>& visit;
  std::set<FolderId> entered;  // only kept when links are followed: they can make loops
  bool stopped = false;

  // The entries of one folder, read whole so only one folder is open at a time.
  std::expected<std::vector<DirEntry>, int> read_folder(const fs::path& folder) {
    const int fd = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    // On success the stream owns the descriptor and closedir() closes both; only the failure path
    // closes fd itself.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (options.follow_links && options.recursive) {
      struct stat st {};
      // The top folder is recorded here too, so a link back to it is caught. For a/loop pointing
      // to a, the entry a/loop is still visited, but its listing comes back empty and the walk
      // ends there.
      if (::fstat(fd, &st) == 0 && !entered.insert({st.st_dev, st.st_ino}).second) {
        ::closedir(dir);
        return std::vector<DirEntry>{};
      }
    }
    std::vector<DirEntry> out;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.path = folder / std::string(name);
      struct stat st {};
      // The type from readdir saves a stat call per entry. Some filesystems report DT_UNKNOWN, and
      // only then is the entry looked up; if it vanished meanwhile, continue moves on to the next
      // one.
      switch (d->d_type) {
        case DT_REG: entry.kind = FileKind::file; break;
        case DT_DIR: entry.kind = FileKind::folder; break;
        case DT_LNK: entry.kind = FileKind::link; break;
        case DT_UNKNOWN:
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          entry.kind = kind_of(st.st_mode);
          break;
        default: entry.kind = FileKind::other;
      }
      if (entry.kind == FileKind::link) {
        entry.is_link = true;
        // The lookup follows the link, and is_link stays set whatever it finds. When it fails, the
        // kind stays link, so walk never tries to enter a dangling one.
        if (options.follow_links && ::fstatat(fd, d->d_name, &st, 0) == 0) entry.kind = kind_of(st.st_mode);
      }
      out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return out;
  }

  void walk(std::vector<DirEntry> entries) {
    for (const auto& entry : entries) {
      // Checked on every turn because a nested walk may have set it; that is how a stop deep down
      // unwinds through all the levels.
      if (stopped) return;
      if (!visit(entry)) {
        stopped = true;
        return;
      }
      // The folder's own entry is visited before its contents. A linked folder has this kind only
      // when links are followed; otherwise it stays a link and is not entered.
      if (options.recursive && entry.kind == FileKind::folder) {
        if (auto below = read_folder(entry.path)) walk(std::move(*below));
      }
    }
  }
};

}  // namespace

FileResult<void> walk_dir(const fs::path& folder, const WalkOptions& options,
                          const std::function<bool(const DirEntry&)>& visit) {
  Walk walk{options, visit, {}, false};
  // Read apart from the recursion so that its failure can be reported; in walk an unreadable
  // folder is skipped.
  auto top = walk.read_folder(folder);
  if (!top) return std::unexpected(failure(top.error(), "read the folder", folder));
  walk.walk(std::move(*top));
  return {};
}

std::vector<DirEntry> list_dir(const fs::path& folder, const WalkOptions& options) {
  std::vector<DirEntry> out;
  (void)walk_dir(folder, options, [&](const DirEntry& e) {
    out.push_back(e);
    // Never asks to stop, so the list holds everything the walk reaches.
    return true;
  });
  return out;
}

#ifdef TOVAN_TEST_HOOKS
void fail_renames_for_tests(bool fail) { g_fail_renames.store(fail); }
// Both values stay armed until a rewrite uses them up or they are set again. A mend uses them too,
// since it runs through put_end.
void stop_end_rewrite_for_tests(int64_t bytes, int step) {
  g_end_rewrite_bytes.store(bytes);
  g_end_rewrite_step.store(step);
}
#endif

}  // namespace tovan::platform
