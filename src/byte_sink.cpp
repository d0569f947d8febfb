/*
 * Gathers small writes in the sink's buffer and passes bytes on in the order they came, keeping a
 * failure until sink_attach clears it.
 */
#include "byte_sink.hpp"

#include <cstring>

namespace {

bool drain(byte_sink& sink) {
  if (!sink.failed && sink.used > 0) {
    sink.failed = !sink.take(sink.context, sink.buffer, sink.used);
  }
  sink.used = 0;
  return !sink.failed;
}

}  // namespace

void sink_attach(byte_sink& sink, bool (*take)(void*, const std::uint8_t*, std::size_t),
                 void* context) {
  sink.take = take;
  sink.context = context;
  sink.failed = false;
  sink.used = 0;
}

void sink_write(byte_sink& sink, const void* data, std::size_t n) {
  if (sink.failed) {
    return;
  }
  if (n > sizeof sink.buffer - sink.used) {
    // What is buffered goes first, or a large block handed straight to take would overtake it.
    if (!drain(sink)) {
      return;
    }
    if (n >= sizeof sink.buffer) {
      sink.failed = !sink.take(sink.context, static_cast<const std::uint8_t*>(data), n);
      return;
    }
  }
  std::memcpy(sink.buffer + sink.used, data, n);
  sink.used += n;
}

bool sink_flush(byte_sink& sink) {
  return drain(sink);
}
