// The rastelimage format: "R24", width and height as little-endian signed
// 32-bit integers, then red, green, blue bytes per pixel, row 0 first, with no
// padding and no trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>

enum class rastel_status {
  ok,
  not_rastel,         // first byte is not 'R'
  unsupported_depth,  // the two depth bytes are not "24"
  short_header,       // the file ends inside the width or height
  invalid_size,       // negative width or height
  out_of_memory,      // the planes cannot be allocated
  read_failed,        // the source reported an error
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

struct rastel_header {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Where a load reads from. `read` behaves as read(2) does: it returns the
// number of bytes read, 0 at the end of the data, or -1 on an error.
struct rastel_source {
  std::function<std::int64_t(void* to, std::size_t n)> read;
};

// Reads a file descriptor, retrying reads that a signal interrupted or that
// a non-blocking descriptor had no data for.
rastel_source rastel_fd_source(int fd);
// Reads bytes in memory, which must outlive the source.
rastel_source rastel_memory_source(const void* data, std::size_t size);

// Reads and checks the signature, the depth, the width and the height.
rastel_status rastel_read_header(rastel_source& in, rastel_header& header);

// Allocates the planes and fills them with width * height pixels. Missing
// bytes at the end of the data read as 255 and set `truncated`; an error
// fails the load and leaves no planes. Bytes after the last pixel are not
// read. A negative size is refused before anything is allocated.
rastel_status rastel_read_pixels(rastel_source& in, const rastel_header& header,
                                 rastel_image& image);

// The 512 x 256 test image: red = row, green = column mod 256, blue = 0.
void rastel_write_test_image(std::ostream& out);
