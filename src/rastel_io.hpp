// The rastelimage format: "R24", width and height as little-endian signed
// 32-bit integers, then red, green, blue bytes per pixel, row 0 first, with no
// padding and no trailer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_sink.hpp"

enum class rastel_status {
  ok,
  cannot_open,        // the file cannot be opened, or is a directory
  not_rastel,         // first byte is not 'R'
  unsupported_depth,  // the two depth bytes are not "24"
  short_header,       // the file ends inside the width or height
  invalid_size,       // negative width or height
  too_large,          // the BMP file of the image would exceed 4 GiB
  out_of_memory,      // the planes cannot be allocated
  read_failed,        // the source reported an error
};

constexpr std::int64_t rastel_header_bytes = 11;
// Pixel data is read and split into the planes this many pixels at a time.
constexpr std::size_t rastel_chunk_pixels = std::size_t{1} << 15;

struct rastel_header {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A loaded image: three planes of width * height bytes, the byte of row y,
// column x at index y * width + x. The planes lie in one block with the
// buffer that the pixels were read through, which then serves the BMP
// writer (bmp_24_buffer_bytes); rastel_image_free releases the block. All
// five are null when the image is empty.
struct rastel_image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t* block = nullptr;
  std::size_t block_bytes = 0;
  std::uint8_t* red = nullptr;
  std::uint8_t* green = nullptr;
  std::uint8_t* blue = nullptr;
  std::uint8_t* buffer = nullptr;
  bool truncated = false;  // pixel data ended early; missing bytes read as 255
};

// Releases the planes and leaves an empty image.
void rastel_image_free(rastel_image& image);

// Where a load reads from. `read` behaves as read(2) does: it returns the
// number of bytes read, 0 at the end of the data, or -1 on an error. The
// other fields are the state of the reader that `read` stands for.
struct rastel_source {
  std::int64_t (*read)(rastel_source& source, void* to, std::size_t n) = nullptr;
  int input = -1;  // for a file opened with input_open
  const std::uint8_t* next = nullptr;
  const std::uint8_t* end = nullptr;
  void* context = nullptr;  // for readers of the caller's own
};

// Reads a file opened with input_open (system.hpp).
rastel_source rastel_input_source(int input);
// Reads bytes in memory, which must outlive the source.
rastel_source rastel_memory_source(const void* data, std::size_t size);

// Reads and checks the signature, the depth, the width and the height.
rastel_status rastel_read_header(rastel_source& in, rastel_header& header);

// Checks the size, allocates the planes and fills them with width * height
// pixels. A negative size, or one whose BMP file would not fit the 32-bit
// FILESIZE field, is refused before anything is allocated. Missing bytes at
// the end of the data read as 255 and set `truncated`; an error fails the
// load and leaves no planes. Bytes after the last pixel are not read.
rastel_status rastel_read_pixels(rastel_source& in, const rastel_header& header,
                                 rastel_image& image);

// The 512 x 256 test image: red = row, green = column mod 256, blue = 0.
void rastel_write_test_image(byte_sink& out);
