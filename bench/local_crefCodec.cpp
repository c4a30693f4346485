// Packed blocks of crefs: encode and decode speed in crefs per second, and
// the bytes a cref costs, for the walks a batch commonly holds.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernel/ko_memFile.h"
#include "protocol/xn_crefCodec.h"

namespace {

const int kBatch = 10000;

// range(0) picks the walk: 0 a dense range, 1 every 16th, 2 random ascending
// gaps (below 65536, as a selective index gives), 3 random ints in any order.
std::vector<int> walk(int shape) {
  std::vector<int> v(kBatch);
  std::mt19937 rng(7);
  long long c = 1000;
  for (size_t i = 0; i < v.size(); ++i) {
    switch (shape) {
      case 0: c += 1; break;
      case 1: c += 16; break;
      case 2: c += 1 + static_cast<long long>(rng() % 65536); break;
      default: c = static_cast<int>(rng()); break;
    }
    v[static_cast<size_t>(i)] = static_cast<int>(c);
  }
  return v;
}

const char* const kNames[] = {"dense", "every16th", "randomAscending", "randomAnyOrder"};

void BM_PackCrefs(benchmark::State& state) {
  const std::vector<int> crefs = walk(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out;
  out.reserve(16 + 5 * kBatch);
  for (auto _ : state) {
    out.clear();
    xn_packInts(crefs.data(), kBatch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["bytes_per_cref"] = double(out.size()) / kBatch;
}
BENCHMARK(BM_PackCrefs)->DenseRange(0, 3);

void BM_UnpackCrefs(benchmark::State& state) {
  const std::vector<int> crefs = walk(static_cast<int>(state.range(0)));
  std::vector<uint8_t> block;
  xn_packInts(crefs.data(), kBatch, block);
  std::vector<int> out(kBatch);
  for (auto _ : state) {
    int count = 0;
    size_t used = 0;
    const char* why = nullptr;
    if (!xn_unpackInts(block.data(), block.size(), kBatch, out.data(), &count, &used, &why)) {
      state.SkipWithError(why);
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["bytes_per_cref"] = double(block.size()) / kBatch;
}
BENCHMARK(BM_UnpackCrefs)->DenseRange(0, 3);

// What the encoder's choice alone costs: a server that only wants the size.
void BM_PackedSize(benchmark::State& state) {
  const std::vector<int> crefs = walk(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xn_packedSize(crefs.data(), kBatch));
  state.SetLabel(kNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PackedSize)->DenseRange(0, 3);

// A hint batch as the hintRange enumerator fills it: a dense range of crefs
// and frag = c / 1000, conf = c % 1000, map = c % 7, the columns a hint walk
// on loopback packs and unpacks. Written to a stream as a server writes it,
// and read back as a client reads it.
struct HintBatch {
  std::vector<int> crefs, frag, conf, map;
  HintBatch() : crefs(kBatch), frag(kBatch), conf(kBatch), map(kBatch) {
    for (int i = 0; i < kBatch; ++i) {
      const int c = 1000 + i;
      crefs[static_cast<size_t>(i)] = c;
      frag[static_cast<size_t>(i)] = c / 1000;
      conf[static_cast<size_t>(i)] = c % 1000;
      map[static_cast<size_t>(i)] = c % 7;
    }
  }
};

void BM_WriteHintBatch(benchmark::State& state) {
  const HintBatch b;
  ko_memFile stream;
  for (auto _ : state) {
    xn_writePackedBatch(&stream, b.crefs.data(), b.frag.data(), b.conf.data(), b.map.data(), kBatch, true);
    stream.flush();
    stream.clearOutput();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WriteHintBatch);

void BM_ReadHintBatch(benchmark::State& state) {
  const HintBatch b;
  std::vector<uint8_t> bytes;
  xn_packBatch(b.crefs.data(), b.frag.data(), b.conf.data(), b.map.data(), kBatch, true, bytes);
  const std::string wire(bytes.begin(), bytes.end());
  std::vector<int> crefs(kBatch), frag(kBatch), conf(kBatch), map(kBatch);
  std::vector<uint8_t> scratch;
  for (auto _ : state) {
    ko_memFile stream(wire);
    int count = 0;
    const char* why = nullptr;
    if (!xn_readPackedBatch(&stream, kBatch, crefs.data(), frag.data(), conf.data(), map.data(), true, &count, scratch,
                            &why)) {
      state.SkipWithError(why);
      break;
    }
    benchmark::DoNotOptimize(map.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["bytes_per_cref"] = static_cast<double>(bytes.size()) / kBatch;
}
BENCHMARK(BM_ReadHintBatch);

}  // namespace
