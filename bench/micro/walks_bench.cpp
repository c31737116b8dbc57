// What the iterative walks over values cost against plain recursion, the
// form they replace, on the common shapes: flat sequences and shallow
// nesting. The recursive forms here are references written for this
// comparison only (recursion would overflow the C++ stack on a value nested
// a million levels deep, which the machine's walks handle).
//
//   build/bin/walks_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include "runtime/memory.h"
#include "values/compare.h"
#include "values/talobject.h"

using tal::TalObject;

namespace {

// The heap of the values the benchmarks build.
tal::Heap heap;

// ---- Recursive references --------------------------------------------------

void copyRec(TalObject* d, const TalObject* s) {  // d: a fresh integer 0
  if (!s->isSequence()) {
    d->fastmov(s);
    return;
  }
  TalObject* items = TalObject::newStorage(heap, s->size);
  for (int32_t i = 0; i < s->size; ++i) copyRec(items + i, s->children + i);
  d->children = items;
  d->type = tal::T_SEQUENCE;
  d->size = d->actualSize = d->room = s->size;
}

void releaseRec(TalObject* v) {
  if (!v->isSequence()) return;
  for (int32_t i = 0; i < v->actualSize; ++i) releaseRec(v->children + i);
  tal::release(v->children, tal::storageBytes(v->room));
  v->type = tal::T_INTEGER;
  v->iVal = 0;
}

int compareRec(const TalObject* a, const TalObject* b) {
  bool as = a->isSequence(), bs = b->isSequence();
  if (!as && !bs) {
    if (a->type == tal::T_INTEGER && b->type == tal::T_INTEGER)
      return a->iVal < b->iVal ? -1 : a->iVal > b->iVal;
    double x = tal::asDouble(a), y = tal::asDouble(b);
    return x < y ? -1 : x == y ? 0 : 1;
  }
  if (!as) return -1;
  if (!bs) return 1;
  int32_t n = a->size < b->size ? a->size : b->size;
  for (int32_t i = 0; i < n; ++i)
    if (int c = compareRec(a->children + i, b->children + i)) return c;
  return a->size == b->size ? 0 : a->size < b->size ? -1 : 1;
}

void addRec(TalObject* d, const TalObject* o) {  // o: an integer
  if (!d->isSequence()) {
    if (d->type == tal::T_INTEGER)
      d->iVal = tal::wrapAdd(d->iVal, o->iVal);
    else
      d->setAtom(d->aVal + o->iVal);
    return;
  }
  for (int32_t i = 0; i < d->size; ++i) addRec(d->children + i, o);
}

// ---- Shapes ----------------------------------------------------------------

// n integers; with `nested`, every fourth element is {i, {i}} instead.
void build(TalObject* v, int32_t n, bool nested) {
  v->makeSequence(heap, n);
  for (int32_t i = 0; i < n; ++i) {
    TalObject* e = v->children + i;
    if (nested && i % 4 == 0) {
      e->makeSequence(heap, 2);
      e->children[0].setInteger(i);
      e->children[1].makeSequence(heap, 1);
      e->children[1].children[0].setInteger(i);
    } else {
      e->setInteger(i);
    }
  }
}

void args(benchmark::internal::Benchmark* b) {
  for (int nested : {0, 1})
    for (int n : {8, 1000}) b->Args({n, nested});
  b->ArgNames({"n", "nested"});
}

void BM_CopyRelease_Iterative(benchmark::State& state) {
  TalObject src;
  build(&src, static_cast<int32_t>(state.range(0)), state.range(1));
  for (auto _ : state) {
    TalObject d;
    d.movDisjoint(heap, &src);
    benchmark::DoNotOptimize(d.children);
  }
}
BENCHMARK(BM_CopyRelease_Iterative)->Apply(args);

void BM_CopyRelease_Recursive(benchmark::State& state) {
  TalObject src;
  build(&src, static_cast<int32_t>(state.range(0)), state.range(1));
  for (auto _ : state) {
    TalObject d;
    copyRec(&d, &src);
    benchmark::DoNotOptimize(d.children);
    releaseRec(&d);
  }
}
BENCHMARK(BM_CopyRelease_Recursive)->Apply(args);

void BM_Compare_Iterative(benchmark::State& state) {
  TalObject a, b;
  build(&a, static_cast<int32_t>(state.range(0)), state.range(1));
  b.movDisjoint(heap, &a);
  for (auto _ : state) benchmark::DoNotOptimize(tal::compareValues(&a, &b));
}
BENCHMARK(BM_Compare_Iterative)->Apply(args);

void BM_Compare_Recursive(benchmark::State& state) {
  TalObject a, b;
  build(&a, static_cast<int32_t>(state.range(0)), state.range(1));
  b.movDisjoint(heap, &a);
  for (auto _ : state) benchmark::DoNotOptimize(compareRec(&a, &b));
}
BENCHMARK(BM_Compare_Recursive)->Apply(args);

void BM_Add_Iterative(benchmark::State& state) {
  TalObject a, one;
  build(&a, static_cast<int32_t>(state.range(0)), state.range(1));
  one.setInteger(1);
  for (auto _ : state) {
    a.add(&one);
    benchmark::DoNotOptimize(a.children);
  }
}
BENCHMARK(BM_Add_Iterative)->Apply(args);

void BM_Add_Recursive(benchmark::State& state) {
  TalObject a, one;
  build(&a, static_cast<int32_t>(state.range(0)), state.range(1));
  one.setInteger(1);
  for (auto _ : state) {
    addRec(&a, &one);
    benchmark::DoNotOptimize(a.children);
  }
}
BENCHMARK(BM_Add_Recursive)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
