// Url::parse over the corpus of URLs this program meets; bench/url_bench.sh
// prints the same figure for Node's URL beside it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/url.hpp"

namespace {

struct Entry {
  std::string input;
  std::string base;  // empty: an absolute URL
};

// Read once, on the first call, and shared by the benchmarks afterwards; callers may hold the
// reference for the life of the program.
const std::vector<Entry>& corpus() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    std::ifstream in(ZD_SOURCE_DIR "/base/tests/url_corpus.txt");
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with "-- " carry no entry.
      if (line.empty() || line.rfind("-- ", 0) == 0) {
        continue;
      }
      const std::size_t tab = line.find('\t');
      if (tab == std::string::npos) {
        out.push_back({line, ""});
      } else {
        out.push_back({line.substr(0, tab), line.substr(tab + 1)});
      }
    }
    return out;
  }();
  return entries;
}

std::optional<base::Url> parse_entry(const Entry& e) {
  if (e.base.empty()) {
    return base::Url::parse(e.input);
  }
  // A base that fails to parse fails the whole entry, and the input is then not tried.
  if (const auto b = base::Url::parse(e.base)) {
    return base::Url::parse(e.input, &*b);
  }
  return std::nullopt;
}

// Filters with the same parse_entry that is timed, so each entry kept here yields a URL in the
// measured loop.
const std::vector<Entry>& parsing_corpus() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    for (const Entry& e : corpus()) {
      if (parse_entry(e)) {
        out.push_back(e);
      }
    }
    return out;
  }();
  return entries;
}

// Relative entries parse their base text each time, as `new URL(input, base)`
// does with a base string.
template <bool kWithHref, bool kParsingOnly = false>
void run(benchmark::State& state) {
  // Fetched ahead of the timed loop, so reading the file and filtering it stay out of the figures.
  const auto& entries = kParsingOnly ? parsing_corpus() : corpus();
  for (auto _ : state) {
    for (const Entry& e : entries) {
      const std::optional<base::Url> url = parse_entry(e);
      // Entries that fail to parse add no href work yet still count as items, so over the full
      // corpus the href cost is spread across them as well.
      if constexpr (kWithHref) {
        if (url) {
          std::string href = url->href();
          benchmark::DoNotOptimize(href);
        }
      }
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries.size()));
  // An inverted rate is seconds per URL: 1000 iterations over 200 entries in 0.05 s make 4 million
  // URLs a second, reported as 250n.
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations() * entries.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}

void BM_UrlParseCorpus(benchmark::State& state) { run<false>(state); }
void BM_UrlParseAndHrefCorpus(benchmark::State& state) { run<true>(state); }
// Leaves out the failing entries, so each counted item includes both a parse and an href.
void BM_UrlParseAndHrefParsingEntries(benchmark::State& state) { run<true, true>(state); }

BENCHMARK(BM_UrlParseCorpus);
BENCHMARK(BM_UrlParseAndHrefCorpus);
BENCHMARK(BM_UrlParseAndHrefParsingEntries);

}  // namespace

BENCHMARK_MAIN();
