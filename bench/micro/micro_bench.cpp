// Micro-benchmarks of the machine's hot operations, for seeing the effect of
// one change (bench/run.py measures whole programs against other languages).
//
//   build/bin/micro_bench                       # all
//   build/bin/micro_bench --benchmark_filter=Append
//
// Program benchmarks assemble a small program once, load it, and run it to its
// END in process: END stops through the stop hook, which throws back here.
// Value benchmarks call the value operations directly. items_per_second counts
// executed instructions (Dispatch), additions, divisions, copies or appends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/ops.h"
#include "runtime/stop.h"
#include "tools/text/assembler.h"
#include "values/talobject.h"

namespace {

// The machine the benchmarks run in.
tal::Machine machine;

// Assembles and loads a program; a broken program ends the process.
void load(const std::string& text) {
  tal::text::AssembleResult r = tal::text::assemble(text, "micro");
  if (!r.ok) {
    for (const auto& d : r.diagnostics) std::fprintf(stderr, "%s\n", d.str().c_str());
    std::abort();
  }
  try {
    tal::loadProgram(machine, r.bytes.data(), r.bytes.size());
  } catch (const tal::LoadError& e) {
    std::fprintf(stderr, "%s\n", e.describe().c_str());
    std::abort();
  }
}

// Runs the loaded program from routine 0 to its END.
void runToEnd() {
  tal::NoHooks hooks;
  tal::Result r = tal::execute(machine, hooks);
  if (r.kind != tal::StopKind::End) {
    std::fprintf(stderr, "micro program stopped: %s\n", r.message.c_str());
    std::abort();
  }
}

std::string counted(const std::string& setup, const std::string& body, int n) {
  return ".var i 1\n.var n 2\n.var flag 3\n.var a 4\n.var b 5\n.routine main\n"
         "  setrv flag\n  mov n, " +
         std::to_string(n) + "\n" + setup + "  mov i, 0\nloop:\n" + body +
         "  add i, 1\n  cl i, n\n  cjmp loop, flag\n  end\n";
}

std::string times(const std::string& line, int k) {
  std::string s;
  for (int j = 0; j < k; ++j) s += line;
  return s;
}

constexpr int kLoop = 100000;

// Eight setrv (the cheapest instruction) and the loop's add, cl, cjmp.
void Dispatch(benchmark::State& state) {
  load(counted("", times("  setrv flag\n", 8), kLoop));
  for (auto _ : state) runToEnd();
  state.SetItemsProcessed(state.iterations() * kLoop * 11);
}
BENCHMARK(Dispatch);

// Eight integer additions of a variable to a variable per loop turn.
void IntegerAdd(benchmark::State& state) {
  load(counted("  mov a, 0\n  mov b, 3\n", times("  add a, b\n", 8), kLoop));
  for (auto _ : state) runToEnd();
  state.SetItemsProcessed(state.iterations() * kLoop * 8);
}
BENCHMARK(IntegerAdd);

// The general operation, without the instruction around it.
void IntegerAddValue(benchmark::State& state) {
  tal::TalObject a, b;
  b.setInteger(3);
  for (auto _ : state) {
    a.add(&b);
    benchmark::DoNotOptimize(a.iVal);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IntegerAddValue);

// Four integer divisions (remainders) of a large dividend per loop turn, by
// an immediate divisor, which the loop divides by a precomputed reciprocal,
// and by the same divisor in a variable, which takes the hardware division.
void divisions(benchmark::State& state, const char* op, const char* divisor) {
  std::string body = "  mov a, i\n  mul a, 40503\n  " + std::string(op) + " a, " + divisor + "\n";
  load(counted("  mov b, 1000003\n", times(body, 4), kLoop));
  for (auto _ : state) runToEnd();
  state.SetItemsProcessed(state.iterations() * kLoop * 4);
}
void DivideByImmediate(benchmark::State& state) {
  divisions(state, "div", "1000003");
}
void DivideByVariable(benchmark::State& state) {
  divisions(state, "div", "b");
}
void RemainderByImmediate(benchmark::State& state) {
  divisions(state, "remainder", "1000003");
}
void RemainderByVariable(benchmark::State& state) {
  divisions(state, "remainder", "b");
}
BENCHMARK(DivideByImmediate);
BENCHMARK(DivideByVariable);
BENCHMARK(RemainderByImmediate);
BENCHMARK(RemainderByVariable);

// mov of a 1000-element sequence of integers into a variable that holds one.
void MovSequence(benchmark::State& state) {
  const int n = 1000;
  load(counted("  mov b, 7\n  repeat b, 1000\n", "  mov a, b\n", n));
  for (auto _ : state) runToEnd();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(MovSequence);

void MovSequenceValue(benchmark::State& state) {
  tal::TalObject src, dst;
  src.setInteger(7);
  tal::TalObject count;
  count.setInteger(1000);
  src.repeat(machine.heap, &count);
  for (auto _ : state) {
    dst.mov(machine.heap, &src);
    benchmark::DoNotOptimize(dst.children);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MovSequenceValue);

// append of 100,000 integers, one instruction each, to a sequence made empty
// at the start of the program.
void Append(benchmark::State& state) {
  const int n = 100000;
  load(counted("  mov a, {}\n", "  append a, i\n", n));
  for (auto _ : state) runToEnd();
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(Append);

void AppendValue(benchmark::State& state) {
  const int n = 100000;
  for (auto _ : state) {
    tal::TalObject s, e;
    s.makeSequence(machine.heap, 0);
    for (int i = 0; i < n; ++i) {
      e.setInteger(i);
      s.append(machine.heap, &e);
    }
    benchmark::DoNotOptimize(s.children);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(AppendValue);

}  // namespace

BENCHMARK_MAIN();
