// Picture previews against vipsthumbnail: 256-pixel previews of 12- and
// 24-megapixel camera-like JPEGs (and 12-megapixel PNGs and WebPs) made here,
// at quality 78 without
// chroma subsampling, one thread each (VIPS_CONCURRENCY=1, one vipsthumbnail
// call over the same N files per round), in interleaved rounds. Prints time
// per picture (round time / N) of the median round, each side's peak memory,
// and the GET files/thumb route beside the direct call (what the phone waits
// for). Then the peak memory of eight previews at once of 11000 × 11000 GIFs
// (a few KB each, all black) through the route, against the previews' budget
// and vipsthumbnail's peak over the same files. Needs vipsthumbnail on PATH
// (scripts/bench installs libvips-tools).
#include <stdio.h>

#include <gif_lib.h>

#include <jpeglib.h>
#include <png.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/encode.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "platform/url_text.h"
#include "server/routes/thumbnails.h"
#include "server/server.h"
#include "support/ports.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace tovan;

namespace {

constexpr uint32_t k_width = 4000, k_height = 3000;
constexpr uint32_t k_wide_width = 6000, k_wide_height = 4000;  // 24 megapixels
// The same edge goes to make_thumbnail, vipsthumbnail and the route, so the three do the same job.
constexpr uint32_t k_edge = 256;
constexpr const char* k_code = "tovan-bnch-bnch-bnch";

// A photo-like picture: smooth light, edges and sensor noise.
std::vector<uint8_t> camera_pixels(uint32_t width = k_width, uint32_t height = k_height) {
  // Widened to size_t before multiplying. Three bytes a pixel make 36,000,000 bytes for the
  // 12-megapixel size and 72,000,000 for the wide one.
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  // A fixed start makes the same picture on each run, so figures can be compared between runs. It
  // must not be 0, because the shifts and xors below would then give 0 for ever.
  uint32_t noise = 2463534242u;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
      // From -8 to 8, and the same for all three colours of a pixel, so the noise changes
      // brightness rather than hue.
      const int n = static_cast<int>(noise % 17) - 8;
      // Blocks of 400 × 300 pixels in diagonal bands: (0, 0) is in one, (400, 0) gives 1 and is
      // not, (800, 300) gives 2 + 1 = 3 and is again.
      const bool object = ((x / 400) + (y / 300)) % 3 == 0;
      uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
      // The sum is unsigned, so a negative n wraps, and the conversion to int for clamp brings the
      // right value back. The clamp is needed: at the right edge red can reach 60 + 149 + 40 + 8 =
      // 257.
      p[0] = static_cast<uint8_t>(std::clamp<int>(60 + x * 150 / width + (object ? 40 : 0) + n, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp<int>(90 + y * 120 / height + n, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp<int>(170 - x * 80 / width - (object ? 60 : 0) + n, 0, 255));
    }
  return rgb;
}

void write_jpeg(const fs::path& path, const std::vector<uint8_t>& rgb, uint32_t width = k_width,
                uint32_t height = k_height) {
  FILE* f = fopen(path.c_str(), "wb");
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, f);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The library picks its defaults from in_color_space, so that is set before this call. The
  // quality comes after it, or the defaults would replace it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 92, TRUE);  // a camera's 4:2:0 at high quality
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines moves next_scanline on, which is what ends this loop. The library takes a
  // non-const row though it doesn't write to it, hence the cast.
  while (info.next_scanline < height) {
    JSAMPROW row[1] = {const_cast<uint8_t*>(&rgb[size_t{info.next_scanline} * width * 3])};
    jpeg_write_scanlines(&info, row, 1);
  }
  // Writes out what is still buffered, so it has to come before the file is closed.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  fclose(f);
}

// Takes no size: rgb must be a k_width × k_height picture, as camera_pixels() gives by default.
// The same holds for write_webp.
void write_png(const fs::path& path, const std::vector<uint8_t>& rgb) {
  FILE* f = fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, k_width, k_height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < k_height; ++y) png_write_row(png, &rgb[size_t{y} * k_width * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(f);
}

void write_webp(const fs::path& path, const std::vector<uint8_t>& rgb) {
  uint8_t* out = nullptr;
  // The stride is in bytes, 12,000 a row. The library allocates the output, which is why WebPFree
  // releases it.
  const size_t size = WebPEncodeRGB(rgb.data(), k_width, k_height, k_width * 3, 80, &out);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
  WebPFree(out);
}

// Negative seconds mean the run failed. A peak of 0 means that none was measured, as for the
// route.
struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Our previews of the files in a child process, so its peak memory is its own.
Run ours(const std::vector<fs::path>& files) {
  // Started before the fork, so making and ending the process is timed here just as it is for
  // vipsthumbnail.
  const double start = now_s();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The number of failures becomes the exit status, so 0 means every preview was made. The child
    // leaves through _exit, which runs no exit handlers and doesn't print the parent's buffered
    // output a second time.
    int failed = 0;
    for (const auto& f : files) failed += make_thumbnail(f, k_edge).has_value() ? 0 : 1;
    ::_exit(failed);
  }
  int status = 0;
  // wait4 reports on this one child. RUSAGE_CHILDREN would give the largest of all children so
  // far, mixing the two sides. On Linux ru_maxrss is in KiB.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fmt::print("  our previews failed\n");
  return {now_s() - start, usage.ru_maxrss};
}

Run vips(const std::vector<fs::path>& files, const fs::path& out_dir) {
  // The "%s" in the output pattern becomes each input's base name, so every round overwrites the
  // previews of the one before.
  std::vector<std::string> args = {"vipsthumbnail", "-s", std::to_string(k_edge), "-o",
                                   (out_dir / "%s.jpg[Q=78,subsample-mode=off]").string()};
  for (const auto& f : files) args.push_back(f.string());
  // The pointers are taken once args is complete, since a later push_back could move the strings
  // they lead to.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Any inherited VIPS_CONCURRENCY is left out of the copy, so this value is the one that counts.
  std::vector<std::string> env_text = {"VIPS_CONCURRENCY=1"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("VIPS_CONCURRENCY=")) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const double start = now_s();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "vipsthumbnail", nullptr, nullptr, argv.data(), envp.data()) != 0) return {-1, 0};
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {-1, 0};
  return {now_s() - start, usage.ru_maxrss};
}

// GET files/thumb for each file, one after another, as the phone asks.
Run route(int port, const std::vector<fs::path>& files) {
  // The server runs in this same process, so there is no separate peak to report and the result
  // carries 0.
  const double start = now_s();
  for (const auto& f : files) {
    // The path is percent-encoded because it travels in the query string, where a space or an "&"
    // would cut it short or change its meaning.
    auto got = http_get(HttpClientConfig{}, fmt::format("http://127.0.0.1:{}/v1/tovan/files/thumb?path={}&size={}", port,
                                                        platform::percent_encode(f.string()), k_edge),
                        {{"Authorization", std::string("Bearer ") + k_code}});
    if (!got || got->status != 200) fmt::print("  the route failed\n");
  }
  return {now_s() - start, 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

void compare(const std::string& kind, const std::vector<fs::path>& files, const fs::path& out_dir, int port, int rounds,
             int megapixels = 12) {
  std::vector<double> mine, theirs, routed;
  long mine_peak = 0, theirs_peak = 0;
  for (int r = 0; r < rounds; ++r) {
    // The three ways run one after another within a round, so a change in the machine's load
    // touches them about equally.
    const Run a = ours(files);
    const Run b = vips(files, out_dir);
    const Run c = route(port, files);
    // A failed vipsthumbnail ends this kind of picture without a summary, before the round's
    // figures are stored.
    if (b.seconds < 0) {
      fmt::print("{}: vipsthumbnail is not available here\n", kind);
      return;
    }
    // Seconds per picture: a round of 0.9 s over 6 files is 0.15, printed as 150 ms.
    mine.push_back(a.seconds / files.size());
    theirs.push_back(b.seconds / files.size());
    routed.push_back(c.seconds / files.size());
    // Memory keeps the highest of all rounds, while the times below use the median.
    mine_peak = std::max(mine_peak, a.peak_kib);
    theirs_peak = std::max(theirs_peak, b.peak_kib);
    fmt::print("  {} round {}: ours {:.1f} ms, vipsthumbnail {:.1f} ms, route {:.1f} ms per picture (load {})\n", kind,
               r + 1, mine.back() * 1e3, theirs.back() * 1e3, routed.back() * 1e3, load());
  }
  // m / t in the summary is below 1 when make_thumbnail is the quicker one.
  const double m = median(mine), t = median(theirs), g = median(routed);
  fmt::print("{} {} MP → {} px, {} files, median of {} rounds: make_thumbnail {:.1f} ms, vipsthumbnail {:.1f} ms "
             "({:.2f}×), GET files/thumb {:.1f} ms; peak memory {} MiB against {} MiB; load {}\n",
             kind, megapixels, k_edge, files.size(), rounds, m * 1e3, t * 1e3, m / t, g * 1e3, mine_peak / 1024,
             theirs_peak / 1024, load());
}

// An all-black GIF of w × h: a few KB whose canvas would take w × h × 3 bytes.
void write_black_gif(const fs::path& path, int w, int h) {
  int error = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
  GifColorType colours[2] = {{0, 0, 0}, {255, 255, 255}};
  // giflib needs a number of colours that is a power of two. It keeps its own copy for the screen,
  // so this one is freed below.
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, w, h, 1, 0, map);
  EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
  // One row of index 0, black, is written h times. The full canvas is never held here; at 11,000 ×
  // 11,000 it would take 121 MB even at one byte a pixel.
  std::vector<GifPixelType> line(static_cast<size_t>(w), 0);
  for (int y = 0; y < h; ++y) EGifPutLine(gif, line.data(), w);
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
}

// The key includes its colon, and the value is in KiB. Unlike the peaks from wait4 this reads the
// bench's own process, where the server runs.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// Eight previews at once through the route: what the process adds at its
// peak, beside vipsthumbnail's peak over the same files.
void many_gifs_at_once(const std::vector<fs::path>& gifs, const fs::path& out_dir, int port) {
  // Writing 5 sets the kernel's peak (VmHWM) back to the present resident size. Without it the
  // peak would still include the pixel buffers made in main. The temporary stream closes at the
  // end of the statement, so the reset is done before the next line reads.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const double start = now_s();
  // Each thread has its own copy of the path and shares the rest by reference, which holds because
  // all are joined before this function goes on.
  std::vector<std::thread> phones;
  std::atomic<int> ok{0};
  for (const auto& f : gifs)
    phones.emplace_back([&, f] {
      auto got = http_get(HttpClientConfig{}, fmt::format("http://127.0.0.1:{}/v1/tovan/files/thumb?path={}&size={}",
                                                          port, platform::percent_encode(f.string()), k_edge),
                          {{"Authorization", std::string("Bearer ") + k_code}});
      if (got && got->status == 200) ++ok;
    });
  for (auto& t : phones) t.join();
  const double took = now_s() - start;
  // Read once every request has ended. It covers the whole process, so the requesting threads and
  // the answers they hold count along with the server.
  const long peak = status_kib("VmHWM:");
  const Run theirs = vips(gifs, out_dir);
  fmt::print("GIF 11000 × 11000 ({} KB each), {} previews at once through GET files/thumb: {} made in {:.2f} s; peak "
             "memory {} MB over {} MB before ({} MB added, target ≤ 600 MB); vipsthumbnail over the same files: peak {} "
             "MB in {:.2f} s; load {}\n",
             fs::file_size(gifs.front()) / 1000, gifs.size(), ok.load(), took, peak / 1024, before / 1024,
             (peak - before) / 1024, theirs.peak_kib / 1024, theirs.seconds, load());
}

}  // namespace

int main() {
  // The variable is tested first because atoi must not be given a null pointer. Values below 3 are
  // raised to 3.
  const int rounds = std::max(3, std::atoi(std::getenv("BENCH_ROUNDS") ? std::getenv("BENCH_ROUNDS") : "3"));
  const size_t count = 6;
  const fs::path dir = fs::temp_directory_path() / fmt::format("tovan-bench-thumbs-{}", ::getpid());
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "data");
  record_data_dir(dir / "data");

  std::vector<fs::path> jpegs, pngs, webps, wide_jpegs, gifs;
  {
    // The scope frees these 72 MB before the smaller pictures are made.
    const auto wide = camera_pixels(k_wide_width, k_wide_height);
    for (size_t i = 0; i < count; ++i) {
      wide_jpegs.push_back(dir / fmt::format("wide{}.jpg", i));
      write_jpeg(wide_jpegs.back(), wide, k_wide_width, k_wide_height);
    }
  }
  write_black_gif(dir / "black0.gif", 11000, 11000);
  for (int i = 0; i < 8; ++i) {
    gifs.push_back(dir / fmt::format("black{}.gif", i));
    // The first path is the file just written, so it is not copied onto itself. The other seven
    // are copies, which gives eight different paths to ask for.
    if (i > 0) fs::copy_file(gifs.front(), gifs.back());
  }
  {
    // Released before measuring: our side's child would count these pages.
    const auto rgb = camera_pixels();
    for (size_t i = 0; i < count; ++i) {
      jpegs.push_back(dir / fmt::format("photo{}.jpg", i));
      write_jpeg(jpegs.back(), rgb);
    }
    // Half as many as the JPEGs, three of each; compare divides by the number of files, so the
    // times per picture remain comparable.
    for (size_t i = 0; i < count / 2; ++i) {
      pngs.push_back(dir / fmt::format("shot{}.png", i));
      write_png(pngs.back(), rgb);
      webps.push_back(dir / fmt::format("still{}.webp", i));
      write_webp(webps.back(), rgb);
    }
  }

  start_runtime(4);
  auto state = std::make_shared<AppState>();
  state->settings_path = dir / "data" / "settings.json";
  state->settings.access_code = k_code;
  const int port = test::free_tcp_port();
  // The port and the access code have to be in the settings before restart_server, and route()
  // sends the same code.
  state->settings.port = static_cast<uint16_t>(port);
  restart_server(state);
  // Waits up to 200 × 25 ms = 5 s for this exact text. If it doesn't appear the bench goes on, and
  // the route reports its failures itself.
  for (int i = 0; i < 200 && server_status(*state) != fmt::format("Listening on port {}", port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));

  compare("JPEG", jpegs, dir / "out", port, rounds);
  compare("JPEG", wide_jpegs, dir / "out", port, rounds, 24);
  compare("PNG", pngs, dir / "out", port, rounds);
  compare("WebP", webps, dir / "out", port, rounds);
  // Last, after the timed comparisons, so its memory load doesn't disturb them.
  many_gifs_at_once(gifs, dir / "out", port);
  // Stopped before the folder with its data is removed.
  stop_server(*state);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
