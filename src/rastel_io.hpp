// The rastelimage format: "R24", width and height as little-endian signed
// 32-bit integers, then red, green, blue bytes per pixel, row 0 first, with no
// padding and no trailer.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

enum class rastel_status {
  ok,
  cannot_open,        // cannot be opened, or opens but cannot be read
  not_rastel,         // first byte is not 'R'
  unsupported_depth,  // the two depth bytes are not "24"
  short_header,       // the file ends inside the width or height
  invalid_size,       // negative width or height
  too_large,          // the BMP file would not fit a 32-bit FILESIZE
  out_of_memory,      // the planes cannot be allocated
};

// The message for a failed load, one sentence with no newline.
const char* rastel_message(rastel_status status);

// The three planes of an image share one block, owned by the red plane.
struct plane_free {
  bool owner = true;
  void operator()(std::uint8_t* plane) const;
};
using plane_ptr = std::unique_ptr<std::uint8_t[], plane_free>;

// A loaded image: three planes of width * height bytes, the byte of row y,
// column x at index y * width + x. Planes are null when the image is empty.
// The green and blue planes lie in the red plane's block: they are valid as
// long as the red plane is.
struct rastel_image {
  std::int32_t width = 0;
  std::int32_t height = 0;
  plane_ptr red;
  plane_ptr green;
  plane_ptr blue;
  bool truncated = false;  // pixel data ended early; missing bytes read as 255
};

constexpr std::int64_t rastel_header_bytes = 11;

// Reads a rastelimage from `in`. Once the width and height are read, the line
// "width:W, height:H" goes to `progress`; the size is then checked before any
// plane is allocated. Bytes after the last pixel are not read.
rastel_status rastel_load(std::istream& in, std::ostream& progress, rastel_image& image);

// The same for the file at `path`.
rastel_status rastel_load_file(const char* path, std::ostream& progress, rastel_image& image);

// The 512 x 256 test image: red = row, green = column mod 256, blue = 0.
void rastel_write_test_image(std::ostream& out);
