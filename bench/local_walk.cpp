// Walking the local enumerators: the cost of one step through the virtual
// interface, and the list's linear skipCref at several strides.
#include <benchmark/benchmark.h>

#include <vector>

#include "enum/xn_enum.h"

namespace {

const int kCount = 1 << 20;

void BM_RangeWalk(benchmark::State& state) {
  xn_Enum* e = xn_cEnumDummy(nullptr, 1, kCount);
  for (auto _ : state) {
    long sum = 0;
    for (short ok = e->first(); ok; ok = e->next()) sum += e->cref();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  xn_kEnum(e);
}
BENCHMARK(BM_RangeWalk);

// Every other cref, so that the list is not a range in disguise.
std::vector<int> evenCrefs(int count) {
  std::vector<int> crefs;
  crefs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) crefs.push_back(2 * i);
  return crefs;
}

void BM_ListWalk(benchmark::State& state) {
  std::vector<int> crefs = evenCrefs(kCount);
  xn_Enum* e = xn_cEnumArray(nullptr, crefs.data(), kCount, 1, 0);
  for (auto _ : state) {
    long sum = 0;
    for (short ok = e->first(); ok; ok = e->next()) sum += e->cref();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  xn_kEnum(e);
}
BENCHMARK(BM_ListWalk);

// skipCref forward by `stride` list entries at a time; items are skips.
void BM_ListSkip(benchmark::State& state) {
  const int stride = static_cast<int>(state.range(0));
  std::vector<int> crefs = evenCrefs(kCount);
  xn_Enum* e = xn_cEnumArray(nullptr, crefs.data(), kCount, 1, 0);
  long skips = 0;
  for (auto _ : state) {
    long sum = 0;
    e->first();
    for (int target = 2 * stride; e->skipCref(target); target += 2 * stride) {
      sum += e->cref();
      ++skips;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(skips);
  xn_kEnum(e);
}
BENCHMARK(BM_ListSkip)->Arg(1)->Arg(8)->Arg(64)->Arg(1024);

// The range answers skipCref in constant time: the floor under the list's scan.
void BM_RangeSkip(benchmark::State& state) {
  xn_Enum* e = xn_cEnumDummy(nullptr, 0, 2 * kCount);
  long skips = 0;
  for (auto _ : state) {
    long sum = 0;
    e->first();
    for (int target = 64; e->skipCref(target); target += 64) {
      sum += e->cref();
      ++skips;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(skips);
  xn_kEnum(e);
}
BENCHMARK(BM_RangeSkip);

}  // namespace
