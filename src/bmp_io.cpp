/*
 * Turns three separate colour planes into a 24-bit BMP, sent through a byte_sink. bmp_24_write
 * opens the output, has bmp_24_stream_write send the headers and then the rows, and takes the
 * final result from the commit. Header fields all come down to u_short_int_write, which obeys the
 * shared bmp_byte_swap flag; pixel bytes ignore it. The steps between return no status: a failure
 * stays in the sink, and rows_fill stops once it sees one.
 */
#include "bmp_io.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pixel_loops.hpp"
#include "system.hpp"

namespace {

// Shared by the whole process and read again for each half of a 32-bit value, so it must not
// change while headers are being written.
bool bmp_byte_swap = true;

constexpr std::uint32_t file_header_bytes = 14;
constexpr std::uint32_t bitmap_header_bytes = 40;
constexpr std::uint32_t pixel_array_offset = file_header_bytes + bitmap_header_bytes;
constexpr std::size_t write_buffer_bytes = bmp_write_buffer_bytes;

// The outer remainder turns a padding of 4 into 0: width 4 gives 12 bytes, 4 - 0 = 4, then 0;
// width 5 gives 15 bytes, 4 - 3 = 1.
std::uint32_t row_padding(std::uint32_t width) {
  return (4 - (3 * std::uint64_t{width}) % 4) % 4;
}

// Bytes per stored row: the pixels and the padding.
std::uint64_t row_stride(std::uint32_t width) {
  // In 32 bits the product would wrap: width 1431655766 would give 2 instead of 4294967298.
  return 3 * std::uint64_t{width} + row_padding(width);
}

std::uint64_t row_count(std::int32_t height) {
  // Widened before the sign changes, because -2147483648 has no positive counterpart in 32 bits.
  const std::int64_t rows = height;
  return static_cast<std::uint64_t>(rows < 0 ? -rows : rows);
}

// Writes the padded rows in pieces that end on multiples of
// write_buffer_bytes in the file, through `buffer` of `capacity` bytes;
// the first piece is `piece` bytes. No write ends inside a page that the
// next one has to fill. A piece may end inside a pixel; the bytes past its
// end start the next piece.
void rows_fill(byte_sink& out, std::uint8_t* buffer, std::size_t piece, std::uint32_t width,
               std::int32_t height, const std::uint8_t* red, const std::uint8_t* green,
               const std::uint8_t* blue) {
  const std::uint64_t rows = row_count(height);
  const std::uint32_t padding = row_padding(width);
  std::size_t used = 0;
  // Writes a full piece and keeps what lies past it.
  const auto flush_piece = [&] {
    sink_write(out, buffer, piece);
    std::memmove(buffer, buffer + piece, used - piece);
    used -= piece;
    piece = write_buffer_bytes;
    return !out.failed;
  };

  for (std::uint64_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < width;) {
      if (used >= piece && !flush_piece()) {
        return;
      }
      // Rounds up to the pixel that reaches or crosses the end of the piece. With piece 262090,
      // nothing used and a wide enough row, n is 87364, which makes 262092 bytes, 2 past the end.
      // The flush above keeps used below piece, so n is at least 1 and the loop advances.
      const std::size_t n = std::min<std::size_t>((piece - used + 2) / 3, width - x);
      interleave_bgr(red + x, green + x, blue + x, n, buffer + used);
      used += 3 * n;
      x += static_cast<std::uint32_t>(n);
    }
    // Must come before the padding: 2 bytes of overshoot from a pixel and 3 of padding would run 5
    // past the piece, more than overrun allows.
    if (used >= piece && !flush_piece()) {
      return;
    }
    std::memset(buffer + used, 0, padding);
    used += padding;
    red += width;
    green += width;
    blue += width;
  }
  // The last row's padding can reach the end of the piece, and what lies past it must then go out
  // as a write of its own.
  if (used >= piece && !flush_piece()) {
    return;
  }
  sink_write(out, buffer, used);
}

// A pixel or a row's padding may run up to 3 bytes past the piece.
constexpr std::size_t overrun = 3;

// The rows, `offset` being where they begin in the file.
void rows_write(byte_sink& out, std::uint64_t offset, std::uint32_t width, std::int32_t height,
                const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                std::uint8_t* buffer) {
  if (width == 0) {
    return;  // every row is empty: no pixels and no padding
  }
  // Stays null when the caller lends a buffer, so the free at the end does nothing and the caller
  // keeps it.
  std::uint8_t* allocated = nullptr;
  if (buffer == nullptr) {
    buffer = allocated =
        static_cast<std::uint8_t*>(std::malloc(bmp_24_buffer_bytes(width, height)));
    if (buffer == nullptr) {
      out.failed = true;  // reported as a failed write
      return;
    }
  }
  // With offset 54 the first piece is 262090 bytes and ends at file position 262144; with offset 0
  // it is a full 262144.
  const std::size_t piece = write_buffer_bytes - offset % write_buffer_bytes;
  rows_fill(out, buffer, piece, width, height, red, green, blue);
  std::free(allocated);
}

void report_fatal(std::FILE* messages, const char* detail) {
  std::fputs("\n", messages);
  std::fputs("BMP_24_WRITE - Fatal error!\n", messages);
  std::fprintf(messages, "  %s\n", detail);
  std::fflush(messages);
}

}  // namespace

bool bmp_byte_swap_get() {
  return bmp_byte_swap;
}

void bmp_byte_swap_set(bool value) {
  bmp_byte_swap = value;
}

// Shifts and masks pick the bytes, so the host's byte order plays no part: 0x1234 goes out as 34
// 12 with the flag on and as 12 34 with it off.
void u_short_int_write(std::uint16_t value, byte_sink& out) {
  const auto low = static_cast<char>(value & 0xFF);
  const auto high = static_cast<char>(value >> 8);
  const char bytes[2] = {bmp_byte_swap ? low : high, bmp_byte_swap ? high : low};
  sink_write(out, bytes, 2);
}

void u_long_int_write(std::uint32_t value, byte_sink& out) {
  const auto low = static_cast<std::uint16_t>(value & 0xFFFF);
  const auto high = static_cast<std::uint16_t>(value >> 16);
  u_short_int_write(bmp_byte_swap ? low : high, out);
  u_short_int_write(bmp_byte_swap ? high : low, out);
}

void long_int_write(std::int32_t value, byte_sink& out) {
  u_long_int_write(static_cast<std::uint32_t>(value), out);
}

void bmp_header1_write(byte_sink& out, std::uint16_t filetype, std::uint32_t filesize,
                       std::uint16_t reserved1, std::uint16_t reserved2,
                       std::uint32_t bitmapoffset) {
  u_short_int_write(filetype, out);
  u_long_int_write(filesize, out);
  u_short_int_write(reserved1, out);
  u_short_int_write(reserved2, out);
  u_long_int_write(bitmapoffset, out);
}

// Three 4-byte fields, two of 2 bytes and six more of 4 make the 40 bytes that pixel_array_offset
// counts on.
void bmp_header2_write(byte_sink& out, std::uint32_t size, std::uint32_t width, std::int32_t height,
                       std::uint16_t planes, std::uint16_t bitsperpixel, std::uint32_t compression,
                       std::uint32_t sizeofbitmap, std::uint32_t horzresolution,
                       std::uint32_t vertresolution, std::uint32_t colorsused,
                       std::uint32_t colorsimportant) {
  u_long_int_write(size, out);
  u_long_int_write(width, out);
  long_int_write(height, out);
  u_short_int_write(planes, out);
  u_short_int_write(bitsperpixel, out);
  u_long_int_write(compression, out);
  u_long_int_write(sizeofbitmap, out);
  u_long_int_write(horzresolution, out);
  u_long_int_write(vertresolution, out);
  u_long_int_write(colorsused, out);
  u_long_int_write(colorsimportant, out);
}

// With a count of 0 no array is read, so null pointers will do.
void bmp_palette_write(byte_sink& out, std::uint32_t count, const std::uint8_t* red,
                       const std::uint8_t* green, const std::uint8_t* blue, const std::uint8_t* a) {
  for (std::uint32_t k = 0; k < count; ++k) {
    const char entry[4] = {static_cast<char>(blue[k]), static_cast<char>(green[k]),
                           static_cast<char>(red[k]), static_cast<char>(a[k])};
    sink_write(out, entry, 4);
  }
}

void bmp_24_data_write(byte_sink& out, std::uint32_t width, std::int32_t height,
                       const std::uint8_t* red, const std::uint8_t* green,
                       const std::uint8_t* blue) {
  rows_write(out, 0, width, height, red, green, blue, nullptr);
}

// A 2 x 2 image has rows of 8 bytes and needs 16 + 3 = 19 bytes, not a full-sized buffer.
std::size_t bmp_24_buffer_bytes(std::uint32_t width, std::int32_t height) {
  return static_cast<std::size_t>(
             std::min<std::uint64_t>(row_stride(width) * row_count(height), write_buffer_bytes)) +
         overrun;
}

void bmp_24_stream_write(byte_sink& out, std::uint32_t width, std::int32_t height,
                         const std::uint8_t* red, const std::uint8_t* green,
                         const std::uint8_t* blue, std::uint8_t* buffer) {
  // "BM" comes out first under either byte order.
  const std::uint16_t filetype = bmp_byte_swap ? 0x4D42 : 0x424D;
  // FILESIZE holds the length modulo 2^32; unsigned 64-bit arithmetic wraps
  // modulo 2^64, which 2^32 divides.
  const auto filesize =
      static_cast<std::uint32_t>(row_stride(width) * row_count(height) + pixel_array_offset);
  bmp_header1_write(out, filetype, filesize, 0, 0, pixel_array_offset);
  // The height keeps its sign, which tells BMP readers whether the first stored row is the bottom
  // one (positive) or the top one (negative); the rows are not reordered to suit.
  bmp_header2_write(out, bitmap_header_bytes, width, height, 1, 24, 0, 0, 0, 0, 0, 0);
  bmp_palette_write(out, 0, nullptr, nullptr, nullptr, nullptr);
  rows_write(out, pixel_array_offset, width, height, red, green, blue, buffer);
}

std::uint64_t bmp_24_file_size(std::uint32_t width, std::int32_t height) {
  const std::uint64_t stride = row_stride(width);
  const std::uint64_t rows = row_count(height);
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Dividing tests the product without forming it, and zero rows skip the division and give 54.
  // Width 4294967295 with height -2147483648 needs more than 3 * 2^63 bytes, so the maximum is
  // returned.
  if (rows != 0 && stride > (most - pixel_array_offset) / rows) {
    return most;
  }
  return stride * rows + pixel_array_offset;
}

bool bmp_24_write(const char* path, std::uint32_t width, std::int32_t height,
                  const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                  bool to_standard_output, const file_identity& input, std::uint8_t* buffer) {
  // Standard output carries the file itself, so the messages go to standard error.
  std::FILE* messages = to_standard_output ? stderr : stdout;
  output_file out;
  const output_status opened = output_open(out, path, to_standard_output, input);
  if (opened != output_status::ok) {
    report_fatal(messages, opened == output_status::terminal ? "Standard output is a terminal."
                           : opened == output_status::is_input
                               ? "The output file is the input file."
                               : "Could not open the output file.");
    return true;
  }
  output_expect_size(out, bmp_24_file_size(width, height));
  // Gives back no status: a failed write is reported by way of the commit below.
  bmp_24_stream_write(out.sink, width, height, red, green, blue, buffer);
  const output_status committed = output_commit(out);
  if (committed != output_status::ok) {
    report_fatal(messages, committed == output_status::cannot_open
                               ? "Could not open the output file."
                               : "Could not write the output file.");
    if (out.kept[0] != '\0') {
      std::fprintf(messages, "  %s\n", out.kept);
    }
    return true;
  }
  return false;
}
