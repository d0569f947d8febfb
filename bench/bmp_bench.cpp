// In-memory throughput of the load and of the BMP writer, in bytes of pixel
// data per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "bmp_io.hpp"
#include "rastel_io.hpp"

namespace {

// Counts what is written and keeps none of it.
class discarding_buffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

std::string rastel_file(std::int32_t width, std::int32_t height) {
  std::string file = "R24";
  for (std::int32_t v : {width, height}) {
    for (int i = 0; i < 4; ++i) {
      file += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
    }
  }
  for (std::int64_t i = 0; i < 3 * std::int64_t{width} * height; ++i) {
    file += static_cast<char>(i * 7 + i / 4096);
  }
  return file;
}

void load(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const std::string file = rastel_file(width, 2048);
  for (auto _ : state) {
    rastel_source in = rastel_memory_source(file.data(), file.size());
    rastel_header header;
    rastel_image image;
    rastel_read_header(in, header);
    benchmark::DoNotOptimize(rastel_read_pixels(in, header, image));
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(file.size() - rastel_header_bytes));
}

void write(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const std::string file = rastel_file(width, 2048);
  rastel_source in = rastel_memory_source(file.data(), file.size());
  rastel_header header;
  rastel_image image;
  rastel_read_header(in, header);
  rastel_read_pixels(in, header, image);
  discarding_buffer discard;
  std::ostream out(&discard);
  for (auto _ : state) {
    bmp_24_stream_write(out, static_cast<std::uint32_t>(image.width), image.height, image.red.get(),
                        image.green.get(), image.blue.get());
  }
  state.SetBytesProcessed(state.iterations() * 3 * std::int64_t{width} * 2048);
}

BENCHMARK(load)->Arg(2048)->Arg(2047);
BENCHMARK(write)->Arg(2048)->Arg(2047);

}  // namespace

BENCHMARK_MAIN();
