// A buffered sink of bytes: small writes are gathered in the sink's own
// buffer, large ones go straight to `take`. The first failure of `take`
// makes every later write a no-op and the sink failed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t byte_sink_buffer_bytes = std::size_t{1} << 16;

struct byte_sink {
  // Takes all `n` bytes at `data`, or returns false.
  bool (*take)(void* context, const std::uint8_t* data, std::size_t n) = nullptr;
  void* context = nullptr;
  bool failed = false;
  std::size_t used = 0;
  std::uint8_t buffer[byte_sink_buffer_bytes];
};

// A sink that hands its bytes to `take` with `context`.
void sink_attach(byte_sink& sink, bool (*take)(void*, const std::uint8_t*, std::size_t),
                 void* context);
void sink_write(byte_sink& sink, const void* data, std::size_t n);
// Hands over what is buffered; false if any write has failed.
bool sink_flush(byte_sink& sink);
