// Throughput of the feed's event stream splitter.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/feed.hpp"

namespace {

using zentrel_desktop_core::SseParser;

// What the backend sends: turn_end events with titles of varying length,
// an id line now and then, and keep-alive comments between events.
std::string realistic_stream(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i % 8 == 0) {
      out += ": keep-alive\n\n";
    }
    out += "id: " + std::to_string(i) + "\n";
    out += "data: {\"type\":\"turn_end\",\"convo\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\",";
    out += "\"title\":\"" + std::string(10 + i % 90, 'a' + static_cast<char>(i % 26)) + "\",";
    out += "\"outcome\":\"ok\",\"source\":\"user\"}\r\n\r\n";
  }
  return out;
}

void push_in_chunks(benchmark::State& state, const std::string& stream, std::size_t chunk) {
  std::size_t events = 0;
  for (auto _ : state) {
    SseParser parser;
    const std::string_view all(stream);
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      auto texts = parser.push(all.substr(at, chunk));
      events += texts.size();
      benchmark::DoNotOptimize(texts);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events) / static_cast<double>(state.iterations()));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(stream.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RealisticStream4KiB(benchmark::State& state) {
  static const std::string stream = realistic_stream(std::size_t{16} << 20);
  push_in_chunks(state, stream, 4096);
}
BENCHMARK(BM_RealisticStream4KiB)->Unit(benchmark::kMillisecond);

// The same traffic one byte per push: the cost of a push call itself, which
// the long-line figures below are to be read against.
void BM_RealisticStream1Byte(benchmark::State& state) {
  static const std::string stream = realistic_stream(std::size_t{16} << 20);
  push_in_chunks(state, stream, 1);
}
BENCHMARK(BM_RealisticStream1Byte)->Unit(benchmark::kMillisecond);

std::string long_data_line() { return "data: " + std::string(std::size_t{16} << 20, 'x') + "\n\n"; }

void BM_LongLine1Byte(benchmark::State& state) {
  static const std::string stream = long_data_line();
  push_in_chunks(state, stream, 1);
}
BENCHMARK(BM_LongLine1Byte)->Unit(benchmark::kMillisecond);

void BM_LongLine4KiB(benchmark::State& state) {
  static const std::string stream = long_data_line();
  push_in_chunks(state, stream, 4096);
}
BENCHMARK(BM_LongLine4KiB)->Unit(benchmark::kMillisecond);

// A line just within the limit is kept whole, so this one exercises the
// buffering path rather than the skipping one.
void BM_LineAtLimit1Byte(benchmark::State& state) {
  static const std::string stream = "data: " + std::string(SseParser::kMaxEventBytes, 'x') + "\n\n";
  push_in_chunks(state, stream, 1);
}
BENCHMARK(BM_LineAtLimit1Byte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
