// In-memory throughput of the load and of the BMP writer, in bytes of pixel
// data per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bmp_io.hpp"
#include "rastel_io.hpp"
#include "test_support.hpp"

namespace {

// Keeps none of what is written.
bool discard(void*, const std::uint8_t*, std::size_t) {
  return true;
}

std::string bench_file(std::int32_t width, std::int32_t height) {
  return rastel_file(width, height, pattern_planes(width, height));
}

void load(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const std::string file = bench_file(width, 2048);
  for (auto _ : state) {
    // A new source for each pass, so that every load starts from the same bytes.
    rastel_source in = rastel_memory_source(file.data(), file.size());
    rastel_image image;
    benchmark::DoNotOptimize(load_rastel(in, image));
    rastel_image_free(image);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(file.size() - rastel_header_bytes));
}

void write(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const std::string file = bench_file(width, 2048);
  rastel_source in = rastel_memory_source(file.data(), file.size());
  rastel_image image;
  load_rastel(in, image);
  const auto out = std::make_unique<byte_sink>();
  sink_attach(*out, discard, nullptr);
  for (auto _ : state) {
    // No buffer is passed, so each pass allocates and frees one of its own, and that cost is part
    // of the measured rate.
    bmp_24_stream_write(*out, static_cast<std::uint32_t>(image.width), image.height, image.red,
                        image.green, image.blue);
  }
  rastel_image_free(image);
  // Only the three colour bytes of a pixel count: at width 2047 a row counts 6141 bytes, although
  // 6144 are written with its padding.
  state.SetBytesProcessed(state.iterations() * 3 * std::int64_t{width} * 2048);
}

// Both widths give stored rows of 6144 bytes; 2048 needs no padding and 2047 needs 3 bytes, so the
// pair differs in padding.
BENCHMARK(load)->Arg(2048)->Arg(2047);
BENCHMARK(write)->Arg(2048)->Arg(2047);

}  // namespace

BENCHMARK_MAIN();
