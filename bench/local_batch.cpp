// One batch without the network: the server's fill of a batch from a range,
// the batch reply written on a stream, and a client's bulk read of it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "kernel/ko_memFile.h"
#include "protocol/xn_protocol.h"
#include "server/xn_enumController.h"

namespace {

// A fill may be as fast as a copy: the range ends after 2^31 crefs, and a
// controller whose range has ended is replaced (outside the timing), so that
// every fill timed is a full one.
void fillBatches(benchmark::State& state, short withHints) {
  const int wanted = static_cast<int>(state.range(0));
  auto fresh = [] {
    return std::unique_ptr<xn_enumController>(new xn_enumController(xn_cEnumDummy(nullptr, 0, 2147483646), nullptr));
  };
  std::unique_ptr<xn_enumController> controller = fresh();
  for (auto _ : state) {
    controller->xn_fillBatch(wanted, withHints);
    benchmark::DoNotOptimize(controller->crefBuf[controller->batchCount - 1]);
    if (controller->batchCount < wanted || !controller->hasMore) {
      state.PauseTiming();
      controller = fresh();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * wanted);
}

// range(0): the wanted count of each fill.
void BM_ControllerFill(benchmark::State& state) { fillBatches(state, 0); }
BENCHMARK(BM_ControllerFill)->Arg(20)->Arg(1000)->Arg(10000);

void BM_ControllerFillHints(benchmark::State& state) { fillBatches(state, 1); }
BENCHMARK(BM_ControllerFillHints)->Arg(10000);

// The reply of a filled batch, written and flushed onto memory.
void BM_WriteBatch(benchmark::State& state) {
  const int wanted = static_cast<int>(state.range(0));
  xn_enumController controller(xn_cEnumDummy(nullptr, 0, 2147483646), nullptr);
  controller.xn_fillBatch(wanted, 0);
  ko_memFile out;
  for (auto _ : state) {
    controller.xn_writeBatch(&out, 0);
    out.clearOutput();
  }
  state.SetItemsProcessed(state.iterations() * wanted);
}
BENCHMARK(BM_WriteBatch)->Arg(20)->Arg(1000)->Arg(10000);

// A batch of crefs read back with the protocol's bulk read.
void BM_ReadInts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ko_memFile writer;
  std::vector<int> crefs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) crefs[static_cast<size_t>(i)] = i;
  xn_writeInts(&writer, crefs.data(), n);
  writer.flush();
  const std::string bytes = writer.output();
  std::vector<int> back(static_cast<size_t>(n));
  for (auto _ : state) {
    state.PauseTiming();
    ko_memFile in(bytes);
    state.ResumeTiming();
    xn_readInts(&in, back.data(), n);
    benchmark::DoNotOptimize(back[static_cast<size_t>(n) - 1]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadInts)->Arg(1000)->Arg(10000);

}  // namespace
