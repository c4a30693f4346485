// Building a list of 1,000,000 random crefs: copy, sort and removal of repeats
// (the factory's work when the caller does not declare the crefs sorted).
#include <benchmark/benchmark.h>

#include <numeric>
#include <random>
#include <vector>

#include "enum/xn_enum.h"

namespace {

const int kCount = 1000000;

std::vector<int> randomCrefs(int count, int spread) {
  std::mt19937 gen(12345);
  std::uniform_int_distribution<int> dist(0, spread);
  std::vector<int> crefs(static_cast<size_t>(count));
  for (int& c : crefs) c = dist(gen);
  return crefs;
}

// range(0): the spread of the values; a small spread gives many repeats.
void BM_ListBuildRandom(benchmark::State& state) {
  std::vector<int> crefs = randomCrefs(kCount, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    xn_Enum* e = xn_cEnumArray(nullptr, crefs.data(), kCount, 0, 0);
    benchmark::DoNotOptimize(e->size());
    xn_kEnum(e);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ListBuildRandom)->Arg(2147483647)->Arg(100000)->Unit(benchmark::kMillisecond);

// Already ascending input: the sort's best case.
void BM_ListBuildAscending(benchmark::State& state) {
  std::vector<int> crefs(kCount);
  std::iota(crefs.begin(), crefs.end(), 0);
  for (auto _ : state) {
    xn_Enum* e = xn_cEnumArray(nullptr, crefs.data(), kCount, 0, 0);
    benchmark::DoNotOptimize(e->size());
    xn_kEnum(e);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ListBuildAscending)->Unit(benchmark::kMillisecond);

// Declared sorted: the copy alone.
void BM_ListBuildSorted(benchmark::State& state) {
  std::vector<int> crefs(kCount);
  std::iota(crefs.begin(), crefs.end(), 0);
  for (auto _ : state) {
    xn_Enum* e = xn_cEnumArray(nullptr, crefs.data(), kCount, 1, 0);
    benchmark::DoNotOptimize(e->size());
    xn_kEnum(e);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_ListBuildSorted)->Unit(benchmark::kMillisecond);

}  // namespace
