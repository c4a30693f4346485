// Walking a difference: a range minus a list, the merge pulling from both.
#include <benchmark/benchmark.h>

#include <vector>

#include "enum/xn_enum.h"

namespace {

const int kCount = 1 << 20;

// range(0): one cref in every range(0) of the range is taken away.
void BM_DifferenceWalk(benchmark::State& state) {
  const int every = static_cast<int>(state.range(0));
  std::vector<int> removed;
  for (int c = 0; c < kCount; c += every) removed.push_back(c);
  xn_Enum* range = xn_cEnumDummy(nullptr, 0, kCount - 1);
  xn_Enum* list = xn_cEnumArray(nullptr, removed.data(), static_cast<int>(removed.size()), 1, 0);
  xn_Enum* diff = xn_cEnumSubtract(range, list);
  long yielded = 0;
  for (auto _ : state) {
    long sum = 0;
    for (short ok = diff->first(); ok; ok = diff->next()) {
      sum += diff->cref();
      ++yielded;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(yielded);
  xn_krEnum(diff);
}
BENCHMARK(BM_DifferenceWalk)->Arg(2)->Arg(10)->Arg(1000);

// skipCref on a difference passes every cref through the merge.
void BM_DifferenceSkip(benchmark::State& state) {
  std::vector<int> removed;
  for (int c = 0; c < kCount; c += 10) removed.push_back(c);
  xn_Enum* range = xn_cEnumDummy(nullptr, 0, kCount - 1);
  xn_Enum* list = xn_cEnumArray(nullptr, removed.data(), static_cast<int>(removed.size()), 1, 0);
  xn_Enum* diff = xn_cEnumSubtract(range, list);
  long skips = 0;
  for (auto _ : state) {
    long sum = 0;
    diff->first();
    for (int target = 64; diff->skipCref(target); target += 64) {
      sum += diff->cref();
      ++skips;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(skips);
  xn_krEnum(diff);
}
BENCHMARK(BM_DifferenceSkip);

}  // namespace
