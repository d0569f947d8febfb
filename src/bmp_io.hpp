// Writer for uncompressed 24-bit Windows BMP files.
//
// A file is a 14-byte file header, a 40-byte bitmap header, an empty colour
// table and abs(height) pixel rows, each stored as blue, green, red per pixel
// and padded with zero bytes to a multiple of four bytes. The planes are
// consumed from their start, so plane row 0 is the first row stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_sink.hpp"
#include "system.hpp"

// Pixel rows are assembled in a buffer of this many bytes and written in
// pieces that end on multiples of it in the file. 256 KiB was the fastest
// from 640 x 480 to 3840 x 2160 (64 KiB to 1 MiB tried).
constexpr std::size_t bmp_write_buffer_bytes = std::size_t{1} << 18;

// Integers are written least significant byte first when the flag is true
// (the default, and the byte order of the BMP format), most significant byte
// first when it is false.
bool bmp_byte_swap_get();
void bmp_byte_swap_set(bool value);

void u_short_int_write(std::uint16_t value, byte_sink& out);
void u_long_int_write(std::uint32_t value, byte_sink& out);
void long_int_write(std::int32_t value, byte_sink& out);

void bmp_header1_write(byte_sink& out, std::uint16_t filetype, std::uint32_t filesize,
                       std::uint16_t reserved1, std::uint16_t reserved2,
                       std::uint32_t bitmapoffset);
void bmp_header2_write(byte_sink& out, std::uint32_t size, std::uint32_t width, std::int32_t height,
                       std::uint16_t planes, std::uint16_t bitsperpixel, std::uint32_t compression,
                       std::uint32_t sizeofbitmap, std::uint32_t horzresolution,
                       std::uint32_t vertresolution, std::uint32_t colorsused,
                       std::uint32_t colorsimportant);
// Writes `count` colour table entries as blue, green, red, A.
void bmp_palette_write(byte_sink& out, std::uint32_t count, const std::uint8_t* red,
                       const std::uint8_t* green, const std::uint8_t* blue, const std::uint8_t* a);

// Writes abs(height) padded rows. Each plane must hold width * abs(height)
// bytes. Write errors, and a buffer that cannot be allocated, fail the sink.
void bmp_24_data_write(byte_sink& out, std::uint32_t width, std::int32_t height,
                       const std::uint8_t* red, const std::uint8_t* green,
                       const std::uint8_t* blue);

// The length of the file bmp_24_write produces, or UINT64_MAX if that does
// not fit 64 bits. The FILESIZE field holds it modulo 2^32.
std::uint64_t bmp_24_file_size(std::uint32_t width, std::int32_t height);

// The bytes of the buffer through which the rows of an image of this size
// are written: at most bmp_write_buffer_bytes and a pixel more.
std::size_t bmp_24_buffer_bytes(std::uint32_t width, std::int32_t height);

// Writes a whole BMP file (headers, empty colour table, rows) to a sink,
// through `buffer` of bmp_24_buffer_bytes, or one allocated for the call
// when it is null.
void bmp_24_stream_write(byte_sink& out, std::uint32_t width, std::int32_t height,
                         const std::uint8_t* red, const std::uint8_t* green,
                         const std::uint8_t* blue, std::uint8_t* buffer = nullptr);

// Writes a whole BMP file to `path`, which keeps its old contents until
// every byte is written (see system.hpp), or to descriptor 1 when the
// caller has found that `path` names standard output; a terminal there is
// refused, and so is the file `input` names. Returns true on failure, after
// printing a message (on standard error when the file goes to standard
// output, else on standard output): the file could not be opened, is the
// input, or a write or the commit failed. `buffer` is as for
// bmp_24_stream_write.
bool bmp_24_write(const char* path, std::uint32_t width, std::int32_t height,
                  const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                  bool to_standard_output = false, const file_identity& input = {},
                  std::uint8_t* buffer = nullptr);
