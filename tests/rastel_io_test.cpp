#include "rastel_io.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "scratch_dir.hpp"
#include "system.hpp"
#include "test_support.hpp"

namespace {

// A file loaded from memory; the planes are freed with it.
struct loaded {
  explicit loaded(const std::string& file) {
    rastel_source in = rastel_memory_source(file.data(), file.size());
    status = load_rastel(in, image);
  }
  ~loaded() { rastel_image_free(image); }
  loaded(const loaded&) = delete;
  loaded& operator=(const loaded&) = delete;

  rastel_status status;
  rastel_image image;
};

std::vector<std::uint8_t> plane_bytes(const std::uint8_t* plane, std::size_t n) {
  return std::vector<std::uint8_t>(plane, plane + n);
}

void expect_planes(const rastel_image& image, const planes& p) {
  const std::size_t n = p.red.size();
  EXPECT_EQ(plane_bytes(image.red, n), p.red);
  EXPECT_EQ(plane_bytes(image.green, n), p.green);
  EXPECT_EQ(plane_bytes(image.blue, n), p.blue);
}

// The planes a load must give when only the first `kept` pixel bytes exist.
planes cut(planes p, std::size_t kept) {
  for (std::size_t byte = kept; byte < 3 * p.red.size(); ++byte) {
    std::vector<std::uint8_t>* plane[] = {&p.red, &p.green, &p.blue};
    (*plane[byte % 3])[byte / 3] = 255;
  }
  return p;
}

TEST(RastelLoad, RejectsBadHeaders) {
  struct bad_header {
    std::string file;
    rastel_status status;
  };
  const bad_header cases[] = {
      {"", rastel_status::not_rastel},
      {"R", rastel_status::unsupported_depth},
      {"r24" + le32(1) + le32(1), rastel_status::not_rastel},
      {"R16" + le32(1) + le32(1), rastel_status::unsupported_depth},
      {"R42" + le32(1) + le32(1), rastel_status::unsupported_depth},
      {"R2", rastel_status::unsupported_depth},
      {"R24", rastel_status::short_header},
      {"R24" + le32(1), rastel_status::short_header},
      {rastel_head(1, 1).substr(0, 10), rastel_status::short_header},
      {rastel_head(-1, 1), rastel_status::invalid_size},
      {rastel_head(1, -2147483647 - 1), rastel_status::invalid_size},
  };
  for (const bad_header& c : cases) {
    const loaded result(c.file);
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.file);
    EXPECT_EQ(result.image.red, nullptr);
  }
}

TEST(RastelLoad, HeaderGivesTheSignedSize) {
  rastel_header header;
  const std::string file = "R24" + le32(0xFFFFFFFF) + le32(0x80000000);
  rastel_source in = rastel_memory_source(file.data(), file.size());
  ASSERT_EQ(rastel_read_header(in, header), rastel_status::ok);
  EXPECT_EQ(header.width, -1);
  EXPECT_EQ(header.height, -2147483647 - 1);
}

TEST(RastelLoad, TwoByOneExample) {
  const std::string file = bytes({0x52, 0x32, 0x34, 2, 0, 0, 0, 1, 0, 0, 0,  //
                                  0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C});
  const loaded result(file);
  ASSERT_EQ(result.status, rastel_status::ok);
  EXPECT_EQ(result.image.width, 2);
  EXPECT_EQ(result.image.height, 1);
  EXPECT_FALSE(result.image.truncated);
  expect_planes(result.image, planes{{10, 40}, {20, 50}, {30, 60}});
}

TEST(RastelLoad, TrailingBytesAreIgnored) {
  const planes p = pattern_planes(5, 3);
  const loaded result(rastel_file(5, 3, p) + "trailing garbage");
  ASSERT_EQ(result.status, rastel_status::ok);
  EXPECT_FALSE(result.image.truncated);
  expect_planes(result.image, p);
}

TEST(RastelLoad, EmptyImagesLoadWithoutPlanes) {
  for (auto [width, height] : {std::pair{0, 7}, std::pair{7, 0}, std::pair{0, 2147483647}}) {
    const loaded result(rastel_head(width, height));
    EXPECT_EQ(result.status, rastel_status::ok);
    EXPECT_FALSE(result.image.truncated);
    EXPECT_EQ(result.image.red, nullptr);
  }
}

// The pixel data is read in chunks and split several pixels at a time:
// sizes and cuts around both must load exactly.
constexpr auto chunk = static_cast<std::int32_t>(rastel_chunk_pixels);

TEST(RastelLoad, ChunkAndVectorBoundaries) {
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  for (std::int32_t width = 1; width <= 67; ++width) {
    sizes.emplace_back(width, 1);
  }
  for (std::int32_t width : {chunk - 1, chunk, chunk + 1, 2 * chunk + 1}) {
    sizes.emplace_back(width, 1);
  }
  sizes.emplace_back(127, chunk / 127);      // just short of a chunk
  sizes.emplace_back(128, chunk / 128 + 1);  // a chunk and one row
  for (auto [width, height] : sizes) {
    const planes p = pattern_planes(width, height);
    const loaded result(rastel_file(width, height, p));
    ASSERT_EQ(result.status, rastel_status::ok);
    EXPECT_FALSE(result.image.truncated);
    expect_planes(result.image, p);
  }
}

// Cuts inside a pixel, at a pixel boundary, with no pixel data at all, and
// around the chunk and vector boundaries of a longer image.
TEST(RastelLoad, MissingPixelBytesReadAs255) {
  struct truncation {
    std::int32_t width, height;
    std::size_t kept;  // pixel bytes present
  };
  std::vector<truncation> cases = {{4, 2, 0}, {4, 2, 3}, {4, 2, 13}, {4, 2, 23}};
  const std::size_t chunk_bytes = 3 * rastel_chunk_pixels;
  const std::int32_t width = 2 * chunk + 4464;
  for (std::size_t kept : {std::size_t{1}, std::size_t{47}, std::size_t{49}, std::size_t{95},
                           std::size_t{97}, chunk_bytes - 1, chunk_bytes, chunk_bytes + 1,
                           2 * chunk_bytes + 2, 3 * std::size_t(width) - 1}) {
    cases.push_back({width, 1, kept});
  }
  for (const truncation& c : cases) {
    const planes full = pattern_planes(c.width, c.height);
    const loaded result(rastel_file(c.width, c.height, full).substr(0, 11 + c.kept));
    ASSERT_EQ(result.status, rastel_status::ok);
    EXPECT_TRUE(result.image.truncated) << c.kept;
    expect_planes(result.image, cut(full, c.kept));
  }
}

// A source that hands out the file `step` bytes at a time, as a pipe may,
// and fails on its n-th read as a disk would.
struct failing_reader {
  failing_reader(const std::string& file, std::size_t step, int failing_read)
      : memory(rastel_memory_source(file.data(), file.size())),
        step(step),
        failing_read(failing_read) {
    source.read = [](rastel_source& self, void* to, std::size_t n) -> std::int64_t {
      auto& r = *static_cast<failing_reader*>(self.context);
      return ++r.reads == r.failing_read ? -1 : r.memory.read(r.memory, to, std::min(n, r.step));
    };
    source.context = this;
  }
  failing_reader(const failing_reader&) = delete;
  failing_reader& operator=(const failing_reader&) = delete;

  rastel_source source;
  rastel_source memory;
  std::size_t step;
  int failing_read;
  int reads = 0;
};

TEST(RastelLoad, ShortReadsAreNotTheEnd) {
  const std::int32_t width = 2 * rastel_chunk_pixels + 1000;  // three read chunks
  const planes p = pattern_planes(width, 1);
  const std::string file = rastel_file(width, 1, p);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    failing_reader reader(file, step, 0);
    rastel_image image;
    ASSERT_EQ(load_rastel(reader.source, image), rastel_status::ok) << step;
    EXPECT_FALSE(image.truncated) << step;
    expect_planes(image, p);
    rastel_image_free(image);
  }
}

// A failing read anywhere fails the load; it never passes as the end of a
// truncated file. The image takes three chunks. Read by 4 bytes, the header
// takes reads 1 to 4 (letter, depth, two for the size) and the pixels the
// reads after; read by 1 MiB, the header takes 3 reads and each chunk one.
TEST(RastelLoad, ReadErrorsFailTheLoad) {
  const std::int32_t width = 2 * rastel_chunk_pixels + 1000;
  const std::string file = rastel_file(width, 1, pattern_planes(width, 1));
  const int first_chunk_end = 4 + 3 * rastel_chunk_pixels / 4;
  const int last_read = 4 + 3 * width / 4;
  const std::pair<std::size_t, int> cases[] = {{4, 1},
                                               {4, 2},
                                               {4, 3},
                                               {4, 4},
                                               {4, 5},
                                               {4, first_chunk_end},
                                               {4, first_chunk_end + 1},
                                               {4, last_read},
                                               {1 << 20, 4},
                                               {1 << 20, 5},
                                               {1 << 20, 6}};
  for (auto [step, failing_read] : cases) {
    failing_reader reader(file, step, failing_read);
    rastel_image image;
    EXPECT_EQ(load_rastel(reader.source, image), rastel_status::read_failed)
        << step << " " << failing_read;
    EXPECT_EQ(image.red, nullptr) << step << " " << failing_read;
  }
}

// A file is split where it lies (mapped, from 1 MiB, a window at a time)
// or read: either way the planes are its bytes. The sizes: under 1 MiB,
// one window, a window and a pixel, and a file cut short, which is read.
class RastelFile : public ScratchDir {};

TEST_F(RastelFile, LoadsAsItsBytesMappedOrRead) {
  constexpr auto window_pixels = static_cast<std::int32_t>(input_window_bytes / 3);
  struct file_case {
    std::int32_t width, height;
    std::size_t kept;  // pixel bytes present
  };
  const file_case cases[] = {{640, 480, 3 * 640 * 480},
                             {1000, 1000, 3 * 1000 * 1000},
                             {window_pixels + 1, 1, 3 * std::size_t(window_pixels) + 3},
                             {1000, 1000, 2000000}};
  for (const file_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.kept);
    const planes full = pattern_planes(c.width, c.height);
    const bool whole = c.kept == 3 * full.red.size();
    const std::string bytes = rastel_file(c.width, c.height, full);
    write_file(path("in.rastel"), whole ? bytes + "trailing bytes" : bytes.substr(0, 11 + c.kept));
    const int input = input_open(path("in.rastel").string().c_str());
    ASSERT_GE(input, 0);
    rastel_source in = rastel_input_source(input);
    rastel_image image;
    ASSERT_EQ(load_rastel(in, image), rastel_status::ok);
    input_close(input);
    EXPECT_EQ(image.truncated, !whole);
    expect_planes(image, whole ? full : cut(full, c.kept));
    rastel_image_free(image);
  }
}

#if !defined(_WIN32)
// What happens to a mapped input while its second window is split, and the
// bytes the windows hand before the caller reads the rest. A file cut short
// past a page raises SIGBUS; one cut inside the window's last page, or cut
// and grown again, reads as zeros with no signal. Each of these hands only
// the first window. A SIGBUS another process sends goes to the handler that
// was there before.
enum class meanwhile { cut_pages, cut_in_last_page, cut_and_regrown, sent };

struct window_watch {
  fs::path file;
  meanwhile what;
  int calls = 0;
  std::uint64_t sum = 0;
};

void watch_window(void* context, const std::uint8_t* data, std::size_t n) {
  window_watch& w = *static_cast<window_watch*>(context);
  if (++w.calls == 2) {
    switch (w.what) {
      case meanwhile::cut_pages:
        fs::resize_file(w.file, 4 + input_window_bytes + 4096);
        break;
      case meanwhile::cut_in_last_page:
        fs::resize_file(w.file, 4 + 2 * input_window_bytes - 2);
        break;
      case meanwhile::cut_and_regrown:
        fs::resize_file(w.file, 4 + input_window_bytes + 4096);
        fs::resize_file(w.file, 4 + 3 * input_window_bytes);
        break;
      case meanwhile::sent:
        raise(SIGBUS);
        break;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    w.sum += data[i];
  }
}

volatile sig_atomic_t buses_seen = 0;

TEST_F(RastelFile, AMappedFileChangedWhileItIsSplitHandsOnlyTheWindowsBefore) {
  for (const meanwhile what : {meanwhile::cut_pages, meanwhile::cut_in_last_page,
                               meanwhile::cut_and_regrown, meanwhile::sent}) {
    SCOPED_TRACE(static_cast<int>(what));
    write_file(path("in.rastel"), "head" + std::string(3 * input_window_bytes, 'x'));
    // A change must show in the file's change time, which some file systems
    // keep in ticks of a few milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int input = input_open(path("in.rastel").string().c_str());
    ASSERT_GE(input, 0);
    char head[4];
    ASSERT_EQ(input_read(input, head, 4), 4);
    struct sigaction counting {
    }, before{}, after{};
    counting.sa_handler = [](int) { buses_seen = buses_seen + 1; };
    sigemptyset(&counting.sa_mask);
    sigaction(SIGBUS, &counting, &before);
    buses_seen = 0;
    window_watch w{path("in.rastel"), what};
    const std::uint64_t handed = input_map_each(input, 3 * input_window_bytes, watch_window, &w);
    sigaction(SIGBUS, &before, &after);
    EXPECT_EQ(after.sa_handler, counting.sa_handler);
    const bool sent = what == meanwhile::sent;
    EXPECT_EQ(buses_seen, sent ? 1 : 0);
    EXPECT_EQ(w.calls, sent ? 3 : 2);
    EXPECT_EQ(handed, sent ? 3 * input_window_bytes : input_window_bytes);
    std::string next(4096, '\0');
    EXPECT_EQ(input_read(input, next.data(), next.size()), sent ? 0 : 4096);
    if (!sent) {
      EXPECT_EQ(next, std::string(4096, 'x'));
    }
    input_close(input);
  }
}

// Where SIGBUS is blocked, as a parent may leave it, a fault would end the
// process, and one sent meanwhile must wait: nothing is mapped, the input
// is left to be read, and a pending SIGBUS stays pending.
TEST_F(RastelFile, ABlockedSigbusLeavesTheInputToBeRead) {
  write_file(path("in.rastel"), std::string(input_window_bytes, 'x'));
  const int input = input_open(path("in.rastel").string().c_str());
  ASSERT_GE(input, 0);
  sigset_t bus, mask_before, pending;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  sigprocmask(SIG_BLOCK, &bus, &mask_before);
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "one pending" : "none pending");
    if (sent) {
      raise(SIGBUS);
    }
    window_watch w{path("in.rastel"), meanwhile::cut_pages};
    EXPECT_EQ(input_map_each(input, input_window_bytes, watch_window, &w), 0u);
    EXPECT_EQ(w.calls, 0);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGBUS), sent ? 1 : 0);
  }
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGBUS, &ignore, &before);  // discards the pending one
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  sigaction(SIGBUS, &before, nullptr);
  input_close(input);
}
#endif

TEST(RastelTestImage, HasItsKnownHeaderAndPixels) {
  const std::string file = sink_bytes([](byte_sink& out) { rastel_write_test_image(out); });
  ASSERT_EQ(file.size(), 11u + 3 * 512 * 256);
  EXPECT_EQ(file.substr(0, 11), bytes({0x52, 0x32, 0x34, 0, 2, 0, 0, 0, 1, 0, 0}));

  const loaded result(file);
  ASSERT_EQ(result.status, rastel_status::ok);
  EXPECT_EQ(result.image.width, 512);
  EXPECT_EQ(result.image.height, 256);
  const planes want = test_image_planes();
  EXPECT_TRUE(std::equal(want.red.begin(), want.red.end(), result.image.red));
  EXPECT_TRUE(std::equal(want.green.begin(), want.green.end(), result.image.green));
  EXPECT_TRUE(std::equal(want.blue.begin(), want.blue.end(), result.image.blue));
}

}  // namespace
