#include "rastel_io.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>

#include "bmp_io.hpp"
#include "pixel_loops.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// Pixel data is read in chunks of this many pixels and split into the planes.
// 96 KiB stays in the L2 cache between the read and the split; chunks of
// 768 KiB made the whole conversion about 1.5 times slower.
constexpr std::size_t chunk_pixels = std::size_t{1} << 15;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// Each plane starts on a cache line of its own.
constexpr std::size_t plane_alignment = 64;
constexpr std::uint8_t missing_byte = 255;

// Asks the kernel to back the planes with transparent huge pages, which cuts
// the page faults taken while they are filled: an 8192 x 8192 conversion took
// half the time with them. Elsewhere it does nothing.
void advise_huge_pages([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  madvise(start, bytes, MADV_HUGEPAGE);
#endif
}

// One uninitialised block for the three planes: every byte is written by the
// load. A block that spans a huge page is aligned and rounded to huge pages so
// that the advice can take effect.
std::uint8_t* allocate_block(std::size_t bytes) {
  if (bytes < huge_page_bytes) {
    return static_cast<std::uint8_t*>(std::malloc(bytes));
  }
  const std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(huge_page_bytes, rounded));
  if (block != nullptr) {
    advise_huge_pages(block, rounded);
  }
  return block;
}

// in = r0 g0 b0 r1 g1 b1 ... (3 * n bytes) -> red[i], green[i], blue[i].
PIXEL_LOOP_CLONES void split_rgb(const std::uint8_t* PIXEL_RESTRICT in, std::size_t n,
                                 std::uint8_t* PIXEL_RESTRICT red,
                                 std::uint8_t* PIXEL_RESTRICT green,
                                 std::uint8_t* PIXEL_RESTRICT blue) {
  for (std::size_t i = 0; i < n; ++i) {
    red[i] = in[3 * i];
    green[i] = in[3 * i + 1];
    blue[i] = in[3 * i + 2];
  }
}

// Reads up to `n` bytes; fewer only at the end of the data or on an error.
std::size_t read_bytes(std::istream& in, void* to, std::size_t n) {
  in.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount());
}

std::int32_t little_endian_int32(const std::uint8_t* bytes) {
  const std::uint32_t value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                              std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(value);
}

void put_little_endian_int32(std::uint8_t* to, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    to[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

rastel_status read_header(std::istream& in, rastel_image& image) {
  std::uint8_t letter = 0;
  read_bytes(in, &letter, 1);
  if (in.bad()) {
    return rastel_status::cannot_open;  // a directory, or a read error
  }
  if (letter != 'R') {
    return rastel_status::not_rastel;
  }
  std::uint8_t depth[2] = {0, 0};
  read_bytes(in, depth, 2);
  if (in.bad()) {
    return rastel_status::cannot_open;
  }
  if (depth[0] != '2' || depth[1] != '4') {
    return rastel_status::unsupported_depth;
  }
  std::uint8_t size[8];
  const std::size_t got = read_bytes(in, size, sizeof size);
  if (in.bad()) {
    return rastel_status::cannot_open;
  }
  if (got < sizeof size) {
    return rastel_status::short_header;
  }
  image.width = little_endian_int32(size);
  image.height = little_endian_int32(size + 4);
  return rastel_status::ok;
}

rastel_status check_size(const rastel_image& image) {
  if (image.width < 0 || image.height < 0) {
    return rastel_status::invalid_size;
  }
  const auto width = static_cast<std::uint32_t>(image.width);
  if (bmp_24_file_size(width, image.height) > std::numeric_limits<std::uint32_t>::max()) {
    return rastel_status::too_large;
  }
  return rastel_status::ok;
}

void release_planes(rastel_image& image) {
  image.red.reset();
  image.green.reset();
  image.blue.reset();
}

rastel_status allocate_planes(rastel_image& image, std::size_t pixels) {
  // Only a 32-bit size_t can overflow here.
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (pixels > (most - huge_page_bytes) / 3 - plane_alignment) {
    return rastel_status::out_of_memory;
  }
  const std::size_t stride = (pixels + plane_alignment - 1) / plane_alignment * plane_alignment;
  std::uint8_t* const block = allocate_block(3 * stride);
  if (block == nullptr) {
    return rastel_status::out_of_memory;
  }
  image.red = plane_ptr(block);
  image.green = plane_ptr(block + stride, plane_free{false});
  image.blue = plane_ptr(block + 2 * stride, plane_free{false});
  return rastel_status::ok;
}

// Fills the planes chunk by chunk. Bytes beyond the end of the data read as
// 255: the rest of a short chunk is set to 255 before it is split, and the
// planes after it are filled with 255 directly.
rastel_status read_pixels(std::istream& in, rastel_image& image, std::size_t pixels) {
  const auto chunk = std::unique_ptr<std::uint8_t[]>(new std::uint8_t[3 * chunk_pixels]);
  for (std::size_t done = 0; done < pixels;) {
    const std::size_t n = std::min(chunk_pixels, pixels - done);
    const std::size_t got = read_bytes(in, chunk.get(), 3 * n);
    if (in.bad()) {
      return rastel_status::cannot_open;
    }
    if (got < 3 * n) {
      std::memset(chunk.get() + got, missing_byte, 3 * n - got);
      image.truncated = true;
    }
    split_rgb(chunk.get(), n, image.red.get() + done, image.green.get() + done,
              image.blue.get() + done);
    done += n;
    if (image.truncated) {
      for (std::uint8_t* plane : {image.red.get(), image.green.get(), image.blue.get()}) {
        std::memset(plane + done, missing_byte, pixels - done);
      }
      break;
    }
  }
  return rastel_status::ok;
}

}  // namespace

const char* rastel_message(rastel_status status) {
  switch (status) {
    case rastel_status::ok:
      return "";
    case rastel_status::cannot_open:
      return "Could not open file.";
    case rastel_status::not_rastel:
      return "Does not appear to be a rastelimage file.";
    case rastel_status::unsupported_depth:
      return "Unsupported image format, currently only 24bit images supported.";
    case rastel_status::short_header:
      return "Could not read the image size.";
    case rastel_status::invalid_size:
      return "Invalid image size.";
    case rastel_status::too_large:
      return "Image too large for a BMP file.";
    case rastel_status::out_of_memory:
      return "Not enough memory to load the image.";
  }
  return "";
}

void plane_free::operator()(std::uint8_t* plane) const {
  if (owner) {
    std::free(plane);
  }
}

rastel_status rastel_load(std::istream& in, std::ostream& progress, rastel_image& image) {
  image = rastel_image{};
  rastel_status status = read_header(in, image);
  if (status != rastel_status::ok) {
    return status;
  }
  progress << "width:" << image.width << ", height:" << image.height;
  status = check_size(image);
  if (status != rastel_status::ok) {
    return status;
  }
  // Fits: the BMP file size, which exceeds 3 * pixels, was checked above.
  const auto pixels = static_cast<std::size_t>(std::uint64_t(image.width) * image.height);
  if (pixels == 0) {
    return rastel_status::ok;
  }
  status = allocate_planes(image, pixels);
  if (status != rastel_status::ok) {
    return status;
  }
  status = read_pixels(in, image, pixels);
  if (status != rastel_status::ok) {
    release_planes(image);  // a failed load yields no planes
  }
  return status;
}

rastel_status rastel_load_file(const char* path, std::ostream& progress, rastel_image& image) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return rastel_status::cannot_open;
  }
  return rastel_load(in, progress, image);
}

void rastel_write_test_image(std::ostream& out) {
  constexpr std::int32_t width = 512;
  constexpr std::int32_t height = 256;
  std::array<std::uint8_t, rastel_header_bytes> header = {'R', '2', '4'};
  put_little_endian_int32(header.data() + 3, width);
  put_little_endian_int32(header.data() + 7, height);
  out.write(reinterpret_cast<const char*>(header.data()), header.size());

  std::array<std::uint8_t, 3 * width> row;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(y % 256);
      row[3 * x + 1] = static_cast<std::uint8_t>(x % 256);
      row[3 * x + 2] = 0;
    }
    out.write(reinterpret_cast<const char*>(row.data()), row.size());
  }
}
