// Cost of answering one request for a built-in page: key resolution, brotli
// decoding of the entry and, for HTML, the policy header with fresh nonces.
#include <benchmark/benchmark.h>

#include "framework/asset_source.hpp"
#include "pages/embedded_assets.hpp"

namespace {

constexpr std::string_view kOrigin = "zentrel-app://localhost";
constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:";

// The source is built on the first call and then shared by all the benchmarks, so its construction
// is not repeated per request.
const framework::AssetSource& pages() {
  static const auto source = framework::make_asset_source(zentrel_desktop::embedded_assets());
  return *source;
}

// Each pass takes the full serving path and also destroys the response, so freeing the body is
// part of the measured time.
void serve(benchmark::State& state, const char* url) {
  const framework::ServeOptions options{.origin = kOrigin, .csp = kCsp};
  for (auto _ : state) {
    framework::AssetResponse response = framework::serve_asset(pages(), url, options);
    benchmark::DoNotOptimize(response.body.data());
  }
}

void BM_ServeIndex(benchmark::State& state) { serve(state, "zentrel-app://localhost/"); }
void BM_ServeIndexAfterFallbacks(benchmark::State& state) {
  serve(state, "zentrel-app://localhost/nothing");
}
void BM_ServeStatusJs(benchmark::State& state) {
  serve(state, "zentrel-app://localhost/status.js");
}

void BM_LookupIndex(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = pages().lookup("/index.html");
    benchmark::DoNotOptimize(bytes->data());
  }
}

// Lookup and hashes are fetched before the loop. Each pass then starts from a new copy of the
// page, so no pass sees what an earlier one did to it; the cost of that copy is included in the
// result.
void BM_PolicyIndex(benchmark::State& state) {
  const auto plain = *pages().lookup("/index.html");
  const auto hashes = pages().hash_sources("/index.html");
  for (auto _ : state) {
    std::string page(plain.begin(), plain.end());
    auto header = framework::apply_csp(page, kCsp, hashes);
    benchmark::DoNotOptimize(header->data());
  }
}

BENCHMARK(BM_ServeIndex);
BENCHMARK(BM_ServeIndexAfterFallbacks);
BENCHMARK(BM_ServeStatusJs);
BENCHMARK(BM_LookupIndex);
BENCHMARK(BM_PolicyIndex);

}  // namespace

// Expands to main(), so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
