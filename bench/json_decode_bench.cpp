// The one record decoder (record::parse_strict: key order kept, duplicates refused, depth
// limited) beside a plain unordered parse (nlohmann::json::parse) of the same text, in
// milliseconds per megabyte of text, for three shapes of document: a flat object of
// 200,000 keys, 1,000 arrays of 1,000 numbers each nested three deep, and 64 strings of
// 64 KiB with escapes.
//
// Each iteration is a pair, the two parses in alternating order (A B B A ...) so that a
// machine busy with something else weighs on both alike; sixteen pairs per shape. The
// counters give min and median ms/MB of each side, min and median of the
// pair ratios decoder/plain, and the one-minute load average at the start and the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "pair_stats.hpp"
#include "record/record.hpp"
#include "sched_counters.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench_support::median;

std::string flat_object() {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) {
    if (i) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string deep_arrays() {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ',';
    text += "[[";
    for (int j = 0; j < 1000; ++j) {
      if (j) text += ',';
      text += std::to_string(i * j);
    }
    text += "]]";
  }
  return text + "]";
}

std::string long_strings() {
  std::string piece;
  while (piece.size() < 64 * 1024) piece += R"(plain text, a tab\t, a quote \" and \u00e9 )";
  std::string text = "[";
  for (int i = 0; i < 64; ++i) {
    if (i) text += ',';
    text += '"' + piece + '"';
  }
  return text + "]";
}

double ms_per_mb(Clock::duration d, std::size_t bytes) {
  return std::chrono::duration<double, std::milli>(d).count() / (static_cast<double>(bytes) / 1e6);
}

void run_pairs(benchmark::State& state, const std::string& text) {
  const double load_start = bench_support::load_average();
  auto decoder = [&] { return record::parse_strict(text).ok(); };
  auto plain = [&] { return !nlohmann::json::parse(text).is_null(); };
  if (!decoder()) {
    state.SkipWithError("the decoder refused the text");
    return;
  }
  std::vector<double> ours, theirs, ratios;
  auto timed = [&](auto&& f) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(f());
    return ms_per_mb(Clock::now() - start, text.size());
  };
  int round = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (++round % 2 == 1) {
      a = timed(decoder);
      b = timed(plain);
    } else {
      b = timed(plain);
      a = timed(decoder);
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["pairs"] = static_cast<double>(ratios.size());
  bench_support::report_side(state, "decoder_ms_per_mb", ours);
  bench_support::report_side(state, "plain_ms_per_mb", theirs);
  bench_support::report_pairs(state, ratios, load_start);
}

void BM_FlatObject(benchmark::State& state) { run_pairs(state, flat_object()); }
void BM_DeepArrays(benchmark::State& state) { run_pairs(state, deep_arrays()); }
void BM_LongStrings(benchmark::State& state) { run_pairs(state, long_strings()); }

BENCHMARK(BM_FlatObject)->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepArrays)->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongStrings)->Iterations(16)->Unit(benchmark::kMillisecond);

}  // namespace
