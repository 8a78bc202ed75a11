// Micro-benchmarks of the program's pure cores: block size labels, figure
// formatting and control-message coding. Built when Google Benchmark is found.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "thruvex.h"

namespace {

void BM_PacketSize(benchmark::State& state) {
  static constexpr int32_t kSizes[] = {1024, 2048, 4096, 8192, 16384, 32767, 1500, 65536};
  size_t i = 0;
  for (auto _ : state) {
    // The mask stands in for a modulo because the table has exactly eight entries: i = 8 gives
    // index 0 again. A table of another length needs another mask.
    thruvex::Label label = thruvex::PacketSize(kSizes[i++ & 7]);
    benchmark::DoNotOptimize(label);
  }
}
BENCHMARK(BM_PacketSize);

// Every unit: automatic (0) and forced Byte/s .. GByte/s (1..4).
void BM_FormatResult(benchmark::State& state) {
  // DenseRange below includes both ends, so this argument takes 0, 1, 2, 3 and 4 in five separate
  // runs.
  const auto format = static_cast<int32_t>(state.range(0));
  int64_t count = 6'442'450'944;  // 6 GiB
  for (auto _ : state) {
    std::string text = thruvex::FormatResult(count, 6144, format);
    benchmark::DoNotOptimize(text);
    // Each pass formats a different count, so the work cannot be done once and reused.
    count += 4096;
  }
}
BENCHMARK(BM_FormatResult)->DenseRange(0, 4);

// A figure of every automatic unit in turn.
void BM_FormatResultUnits(benchmark::State& state) {
  static constexpr int64_t kCounts[] = {50'000, 50'000'000, 5'000'000'000, 50'000'000'000};
  size_t i = 0;
  for (auto _ : state) {
    // Four entries, so the index runs 0, 1, 2, 3, 0 and the units alternate from call to call.
    std::string text = thruvex::FormatResult(kCounts[i++ & 3], 6144, 0);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatResultUnits);

void BM_EncodeMsg(benchmark::State& state) {
  thruvex::ControlMsg msg{thruvex::CMD_TO_SERVER, 8192};
  unsigned char wire[thruvex::kControlMsgSize];
  for (auto _ : state) {
    thruvex::EncodeMsg(msg, wire);
    benchmark::DoNotOptimize(wire);
    ++msg.nValue;
  }
}
BENCHMARK(BM_EncodeMsg);

void BM_DecodeMsg(benchmark::State& state) {
  unsigned char wire[thruvex::kControlMsgSize] = {0, 0, 0, 3, 0, 0, 0x20, 0};
  for (auto _ : state) {
    // Makes the compiler assume the bytes may have changed, otherwise it could decode the constant
    // array once, ahead of the loop.
    benchmark::DoNotOptimize(wire);
    thruvex::ControlMsg msg = thruvex::DecodeMsg(wire);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_DecodeMsg);

void BM_EncodeDecode(benchmark::State& state) {
  thruvex::ControlMsg msg{thruvex::CMD_RESULT, 123456};
  unsigned char wire[thruvex::kControlMsgSize];
  for (auto _ : state) {
    thruvex::EncodeMsg(msg, wire);
    // The decoded message is the next pass's input, so each pass depends on the one before it.
    msg = thruvex::DecodeMsg(wire);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_EncodeDecode);

}  // namespace

BENCHMARK_MAIN();
