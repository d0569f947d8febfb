#include "rastel_io.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bmp_io.hpp"
#include "pixel_loops.hpp"
#include "system.hpp"

namespace {

// A chunk of 96 KiB stays in the L2 cache between the read and the split;
// chunks of 768 KiB made the whole conversion about 1.5 times slower.
constexpr std::size_t chunk_pixels = rastel_chunk_pixels;
// Each plane starts on a cache line of its own.
constexpr std::size_t plane_alignment = 64;
// Planes a whole number of pages apart, as at 2560 x 1440, 3840 x 2160 or
// 4096 x 4096, put the three streams of the split and of the BMP writer on
// the same cache sets and memory banks, which cost those sizes 16 to 22 % of
// their time. From 64 KiB a plane, the planes start a third of a page apart.
constexpr std::size_t staggered_from_pixels = std::size_t{64} << 10;
constexpr std::size_t page_bytes = 4096;
constexpr std::size_t plane_stagger = 21 * plane_alignment;
constexpr std::size_t most_stride_padding = page_bytes - 1 + plane_stagger;
constexpr std::uint8_t missing_byte = 255;

struct read_result {
  std::size_t bytes;  // fewer than asked only at the end of the data or on an error
  bool failed;
};

// Reads until `n` bytes are in, the data ends or the source fails; pipes and
// terminals hand out less than is asked.
read_result read_fully(rastel_source& in, void* to, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(to);
  std::size_t got = 0;
  while (got < n) {
    const std::int64_t r = in.read(in, p + got, n - got);
    if (r < 0) {
      return {got, true};
    }
    if (r == 0) {
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return {got, false};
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

// One block for the planes and the buffer: each new page costs a fault, and
// a block large enough for huge pages takes far fewer.
rastel_status allocate_planes(rastel_image& image, std::uint64_t pixel_count) {
  const std::size_t buffer_bytes = std::max<std::size_t>(
      3 * std::min<std::uint64_t>(pixel_count, chunk_pixels),
      bmp_24_buffer_bytes(static_cast<std::uint32_t>(image.width), image.height));
  // Only a 32-bit size_t can overflow here.
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (pixel_count > (most - buffer_bytes) / 3 - most_stride_padding) {
    return rastel_status::out_of_memory;
  }
  const auto pixels = static_cast<std::size_t>(pixel_count);
  const std::size_t stride =
      pixels < staggered_from_pixels
          ? (pixels + plane_alignment - 1) / plane_alignment * plane_alignment
          : (pixels + page_bytes - 1) / page_bytes * page_bytes + plane_stagger;
  image.block_bytes = 3 * stride + buffer_bytes;
  image.block = static_cast<std::uint8_t*>(planes_allocate(image.block_bytes));
  if (image.block == nullptr) {
    return rastel_status::out_of_memory;
  }
  image.red = image.block;
  image.green = image.block + stride;
  image.blue = image.block + 2 * stride;
  image.buffer = image.block + 3 * stride;
  return rastel_status::ok;
}

// Planes larger than a core's own cache would evict it as they are filled,
// and the BMP writer reads them again only after that: from this size they
// are stored around the cache (a 1920 x 1080 load took 3 % less).
constexpr std::size_t streaming_plane_bytes = std::size_t{1} << 20;
constexpr std::uint64_t mapped_from_bytes = std::uint64_t{1} << 20;

struct plane_filler {
  rastel_image& image;
  decltype(&split_rgb) split;
  std::size_t done;  // pixels in the planes
};

// Splits a window into the planes where the windows before it ended; the
// caller reads again from the last window input_map_each counts.
void fill_from_window(void* context, const std::uint8_t* data, std::size_t n) {
  plane_filler& f = *static_cast<plane_filler*>(context);
  f.split(data, n / 3, f.image.red + f.done, f.image.green + f.done, f.image.blue + f.done);
  f.done += n / 3;
}

// Fills the planes chunk by chunk through the image's buffer. Bytes beyond
// the end of the data read as 255: the rest of a short chunk is set to 255
// before it is split, and the planes after it are filled with 255 directly.
rastel_status fill_planes(rastel_source& in, rastel_image& image, std::size_t pixels) {
  const auto split =
      3 * std::uint64_t{pixels} >= streaming_plane_bytes ? split_rgb_streaming : split_rgb;
  // A file is split where it lies in the page cache, without the copy a
  // read makes; what cannot be mapped is read. Below about 1 MiB the mapping
  // costs more than the copy.
  plane_filler mapped{image, split, 0};
  std::size_t done = 0;
  if (in.input >= 0 && 3 * std::uint64_t{pixels} >= mapped_from_bytes) {
    done = static_cast<std::size_t>(
        input_map_each(in.input, 3 * std::uint64_t{pixels}, fill_from_window, &mapped) / 3);
  }
  std::uint8_t* const chunk = image.buffer;
  while (done < pixels) {
    const std::size_t n = std::min(chunk_pixels, pixels - done);
    const read_result got = read_fully(in, chunk, 3 * n);
    if (got.failed) {
      return rastel_status::read_failed;
    }
    if (got.bytes < 3 * n) {
      std::memset(chunk + got.bytes, missing_byte, 3 * n - got.bytes);
      image.truncated = true;
    }
    split(chunk, n, image.red + done, image.green + done, image.blue + done);
    done += n;
    if (image.truncated) {
      for (std::uint8_t* plane : {image.red, image.green, image.blue}) {
        std::memset(plane + done, missing_byte, pixels - done);
      }
      break;
    }
  }
  return rastel_status::ok;
}

// Negative sizes have no image; and the BMP file's length must fit its
// 32-bit FILESIZE field.
rastel_status check_size(const rastel_header& header) {
  if (header.width < 0 || header.height < 0) {
    return rastel_status::invalid_size;
  }
  if (bmp_24_file_size(static_cast<std::uint32_t>(header.width), header.height) >
      std::numeric_limits<std::uint32_t>::max()) {
    return rastel_status::too_large;
  }
  return rastel_status::ok;
}

std::int64_t read_input(rastel_source& source, void* to, std::size_t n) {
  return input_read(source.input, to, n);
}

std::int64_t read_memory(rastel_source& source, void* to, std::size_t n) {
  const std::size_t available = std::min(n, static_cast<std::size_t>(source.end - source.next));
  if (available > 0) {
    std::memcpy(to, source.next, available);
  }
  source.next += available;
  return static_cast<std::int64_t>(available);
}

}  // namespace

void rastel_image_free(rastel_image& image) {
  planes_free(image.block, image.block_bytes);
  image = rastel_image{};
}

rastel_source rastel_input_source(int input) {
  rastel_source source;
  source.read = read_input;
  source.input = input;
  return source;
}

rastel_source rastel_memory_source(const void* data, std::size_t size) {
  rastel_source source;
  source.read = read_memory;
  source.next = static_cast<const std::uint8_t*>(data);
  source.end = source.next + size;
  return source;
}

// The letter is tested before the depth is read, and both depth bytes are
// read before either is tested.
rastel_status rastel_read_header(rastel_source& in, rastel_header& header) {
  std::uint8_t letter = 0;
  read_result got = read_fully(in, &letter, 1);
  if (got.failed) {
    return rastel_status::read_failed;
  }
  if (got.bytes < 1 || letter != 'R') {
    return rastel_status::not_rastel;
  }
  std::uint8_t depth[2] = {0, 0};
  got = read_fully(in, depth, 2);
  if (got.failed) {
    return rastel_status::read_failed;
  }
  if (got.bytes < 2 || depth[0] != '2' || depth[1] != '4') {
    return rastel_status::unsupported_depth;
  }
  std::uint8_t size[8];
  got = read_fully(in, size, sizeof size);
  if (got.failed) {
    return rastel_status::read_failed;
  }
  if (got.bytes < sizeof size) {
    return rastel_status::short_header;
  }
  header.width = little_endian_int32(size);
  header.height = little_endian_int32(size + 4);
  return rastel_status::ok;
}

rastel_status rastel_read_pixels(rastel_source& in, const rastel_header& header,
                                 rastel_image& image) {
  image = rastel_image{};
  rastel_status status = check_size(header);
  if (status != rastel_status::ok) {
    return status;
  }
  image.width = header.width;
  image.height = header.height;
  // Both factors are below 2^31, so the product fits 64 bits.
  const std::uint64_t pixel_count = std::uint64_t(header.width) * std::uint64_t(header.height);
  if (pixel_count == 0) {
    return rastel_status::ok;
  }
  status = allocate_planes(image, pixel_count);
  if (status == rastel_status::ok) {
    status = fill_planes(in, image, static_cast<std::size_t>(pixel_count));
  }
  if (status != rastel_status::ok) {
    rastel_image_free(image);  // a failed load yields no planes
  }
  return status;
}

void rastel_write_test_image(byte_sink& out) {
  constexpr std::int32_t width = 512;
  constexpr std::int32_t height = 256;
  std::array<std::uint8_t, rastel_header_bytes> header = {'R', '2', '4'};
  put_little_endian_int32(header.data() + 3, width);
  put_little_endian_int32(header.data() + 7, height);
  sink_write(out, header.data(), header.size());

  std::array<std::uint8_t, 3 * width> row;
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(y % 256);
      row[3 * x + 1] = static_cast<std::uint8_t>(x % 256);
      row[3 * x + 2] = 0;
    }
    sink_write(out, row.data(), row.size());
  }
}
