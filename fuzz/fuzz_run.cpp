// Fuzz target: arbitrary bytes go to the loader; a program that loads is run
// until it ends or the harness's budget runs out, once by the interpreter and
// once by the native tier. The two runs must print the same bytes, end the
// same way (kind, status, message and place) and leave the same machine
// (every variable, the value stack, the result register and the call depth,
// compared by a hash): a difference is a finding. The interpreter's run also
// checks the kind analysis (engine/kindflow.h) at every step it sees: a
// value outside the shapes it allows is a finding. Every end of the machine
// (END, ERR, a fault, out of memory) is the run's result, so one process
// runs input after input, each on a machine of its own; whatever is not a
// diagnostic (a crash, a sanitizer report, a leak, a hang) is a finding.
//
// Then both tiers run the program once more under the machine's own
// instruction budget, a count taken from the input's bytes within what the
// program ran: they must stop at the same instruction (or end alike) and
// leave the same machine. That native run also forces a wrong guess of
// the kinds it speculates in three inputs out of four.
//
// The harness's budget is its own, beside the machine's. It is 20000
// steps, and also a total of the bytes the program holds (beyond its
// loaded image) summed over its steps: one instruction may walk every value
// held (a copy, a comparison, a print, an element-wise operation), so a
// program that first builds a large or deep value and then loops over it
// must end quickly too. Building a value one level deeper per step costs
// quadratic time (every copy is deep); the held-bytes total keeps that to a
// few million allocations, while three steps at the full memory limit
// still fit, so the machine's out-of-memory path stays reachable. The
// memory limit bounds any single step.
//
// The first native run is the code `run` executes, with no budget: it
// runs only when the interpreter ended within its budget, so a correct
// native run ends too (one that does not is a hang, a finding). When the
// interpreter runs out of budget the input is not run natively.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/kindflow.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/native/native.h"
#include "engine/ops.h"
#include "machine/machine.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace {

struct OutOfBudget {};

constexpr int64_t kSteps = 20000;
constexpr size_t kMemoryLimit = size_t{16} << 20;
constexpr size_t kHeldBudget = 3 * kMemoryLimit;
int64_t steps = 0;
size_t image = 0;  // bytes of the loaded program
size_t held = 0;
const tal::kinds::KindFlow* flow = nullptr;  // of the program the interpreter runs

void step(const tal::Machine& m, const tal::Instruction* pc) {
  size_t inUse = m.heap.inUse();
  held += inUse > image ? inUse - image : 0;
  if (++steps > kSteps || held > kHeldBudget) throw OutOfBudget{};
  int32_t i = tal::currentIp(m, pc);
  if (!flow || i >= m.routines[m.rp].count) return;
  // The operands at every step, the whole state now and then.
  tal::kinds::Seen seen{m.vars, m.rv, m.stack, m.stackTop};
  std::string why = flow->verify(m.rp, i, seen, steps % 64 == 1);
  if (why.empty()) return;
  std::fprintf(stderr, "the kind analysis is wrong: %s\n", why.c_str());
  std::abort();
}

struct FuzzHooks {
  static constexpr bool fuse = true;  // the fused pairs are what `run` executes
  void step(tal::Machine& m, const tal::Instruction* pc) { ::step(m, pc); }
};

// A hash of the machine a run leaves: every variable and stacked value (a
// bounded number of nodes of each, walked without recursion), the result
// register and the call depth.
uint64_t machineHash(const tal::Machine& m) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](uint64_t x) {
    for (int k = 0; k < 8; ++k, x >>= 8) h = (h ^ (x & 0xFF)) * 1099511628211ull;
  };
  auto value = [&](const tal::TalObject* v) {
    std::vector<const tal::TalObject*> todo{v};
    for (int nodes = 0; !todo.empty() && nodes < 100000; ++nodes) {
      const tal::TalObject* x = todo.back();
      todo.pop_back();
      mix(static_cast<uint64_t>(x->type));
      if (x->type == tal::T_INTEGER) {
        mix(static_cast<uint32_t>(x->iVal));
      } else if (x->type == tal::T_ATOM) {
        uint64_t bits;
        std::memcpy(&bits, &x->aVal, sizeof bits);
        mix(bits);
      } else {
        mix(static_cast<uint64_t>(x->size) << 32 | static_cast<uint32_t>(x->actualSize));
        for (int32_t i = x->size; i-- > 0;) todo.push_back(x->children + i);
      }
    }
  };
  mix(static_cast<uint64_t>(m.nvars));
  for (int32_t i = 0; i < m.nvars; ++i) value(m.vars + i);
  mix(static_cast<uint64_t>(m.stackTop - m.stack));
  for (const tal::TalObject* v = m.stack; v < m.stackTop; ++v) value(v);
  mix(m.rv ? static_cast<uint64_t>(m.rv - m.vars) : ~uint64_t{0});
  mix(static_cast<uint64_t>(m.callTop - m.callstack));
  return h;
}

// How one run ended: what it printed (a hash, the length and the start) and
// the kind and status of its end.
struct Outcome {
  uint64_t hash = 14695981039346656037ull;
  size_t length = 0;
  std::string start;
  int loaded = 0;       // 1 loaded, 0 refused, -1 out of memory while loading
  bool ran = false;     // loaded, and a tier ran it
  bool budget = false;  // ran out of the harness's budget
  tal::StopKind kind = tal::StopKind::End;
  int status = 0;
  std::string message;   // of the end, with its place
  uint64_t machine = 0;  // machineHash() at the end
};

void capture(void* context, tal::Output& out) {
  auto* o = static_cast<Outcome*>(context);
  const char* p = out.data();
  size_t n = out.size();
  for (size_t i = 0; i < n; ++i) o->hash = (o->hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  o->length += n;
  if (o->start.size() < 512) o->start.append(p, std::min(n, 512 - o->start.size()));
  out.clear();
}

void ended(Outcome& o, const tal::Result& r) {
  o.kind = r.kind;
  o.status = r.status;
  o.message = r.message + " @" + std::to_string(r.routine) + "," + std::to_string(r.index);
}

// One run of the input by one tier; with a budget, the machine's own, under
// the plain interpreter (a prefix of the run already made whole: no harness
// budget is needed).
// Natively, `speculate` forces every kind the code speculates (see
// native::Options): a wrong guess must change nothing but the speed.
Outcome runOnce(const uint8_t* data, size_t size, bool native, uint64_t budget = tal::kNoBudget,
                int32_t speculate = 0) {
  Outcome o;
  tal::Machine m;
  m.heap.setLimit(kMemoryLimit);
  m.budget = budget;
  m.out.setSink(capture, &o, false);
  {
    tal::native::Code code;
    try {
      tal::loadProgram(m, data, size);
      o.loaded = 1;
      steps = 0;
      held = 0;
      image = m.heap.inUse();
      if (native) {
        tal::native::Options options;
        options.speculate = speculate;
        if (code.compile(m, options, nullptr)) {
          o.ran = true;
          ended(o, code.run(m));
        }
      } else if (budget != tal::kNoBudget) {
        o.ran = true;
        ended(o, tal::interpret(m));
      } else {
        o.ran = true;
        tal::kinds::KindFlow analysis(m.routines, m.nroutines, m.vars, m.nvars);
        flow = &analysis;
        FuzzHooks hooks;
        try {
          ended(o, tal::execute(m, hooks));
        } catch (...) {
          flow = nullptr;
          throw;
        }
      }
    } catch (const tal::LoadError&) {
    } catch (const tal::Stop&) {  // out of memory while loading
      o.loaded = -1;
    } catch (const OutOfBudget&) {
      o.budget = true;
    }
    flow = nullptr;
    m.out.flush();
    if (o.ran) o.machine = machineHash(m);
  }
  // Every byte the machine took must have been given back: an imbalance
  // would shift the memory limit for every later input. (The debug section
  // is in the machine's counted memory too.)
  m.reset();
  if (m.heap.inUse() != 0) {
    std::fprintf(stderr, "memory accounting: %zu bytes still in use after reset\n", m.heap.inUse());
    std::abort();
  }
  m.out.setSink(nullptr, nullptr, false);
  return o;
}

bool alike(const Outcome& a, const Outcome& b) {
  return a.hash == b.hash && a.length == b.length && a.kind == b.kind && a.status == b.status &&
         a.message == b.message && a.machine == b.machine;
}

[[noreturn]] void tiersDiffer(const char* what, const Outcome& i, const Outcome& n) {
  std::fprintf(stderr, "tiers differ: %s\n", what);
  std::fprintf(stderr, "interpreter: %zu bytes, end %d status %d (%s)%s, output starts:\n%s\n", i.length,
               static_cast<int>(i.kind), i.status, i.message.c_str(), i.budget ? " (out of budget)" : "",
               i.start.c_str());
  std::fprintf(stderr, "native: %zu bytes, end %d status %d (%s)%s, output starts:\n%s\n", n.length,
               static_cast<int>(n.kind), n.status, n.message.c_str(), n.budget ? " (out of budget)" : "",
               n.start.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

// Loads the bytes as a pipe would give them, their size not known ahead:
// 1 when they load, 0 when they are refused, -1 when memory ran out.
int loadAsStream(const uint8_t* data, size_t size) {
  int result = 1;
  tal::Machine m;
  m.heap.setLimit(kMemoryLimit);
  try {
    tal::loadProgram(m, data, size, false);
  } catch (const tal::LoadError&) {
    result = 0;
  } catch (const tal::Stop&) {
    result = -1;
  }
  return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A file loads from a pipe exactly when it loads from a regular file,
  // whose counts are also checked against the bytes left: the bytes owed
  // must never refuse a sound file.
  int streamed = loadAsStream(data, size);
  Outcome interpreted = runOnce(data, size, false);
  if (streamed >= 0 && interpreted.loaded >= 0 && streamed != interpreted.loaded) {
    std::fprintf(stderr, "loader: the file %s as a stream but %s with its size known\n",
                 streamed ? "loads" : "is refused", interpreted.loaded ? "loads" : "is refused");
    std::abort();
  }
  if (!interpreted.ran || interpreted.budget) return 0;
  int64_t ran = steps;  // steps the interpreter took (a fused pair is one)
  Outcome native = runOnce(data, size, true);
  if (!native.ran) return 0;  // no native tier in this build
  bool sameOutput = native.hash == interpreted.hash && native.length == interpreted.length;
  bool sameEnd = native.kind == interpreted.kind && native.status == interpreted.status &&
                 native.message == interpreted.message;
  bool sameMachine = native.machine == interpreted.machine;
  if (sameOutput && sameEnd && sameMachine) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    uint64_t budget = h % (2 * static_cast<uint64_t>(ran) + 2);
    // The budgeted native run also guesses every open kind wrong now and
    // then: each of integer, atom and sequence in a quarter of the inputs.
    const int32_t guesses[] = {0, tal::T_INTEGER, tal::T_ATOM, tal::T_SEQUENCE};
    int32_t speculate = guesses[(h >> 32) % 4];
    Outcome i = runOnce(data, size, false, budget), n = runOnce(data, size, true, budget, speculate);
    if (alike(i, n) || !alike(runOnce(data, size, false, budget), i)) return 0;  // the clock, as below
    tiersDiffer("under a budget", i, n);
  }
  // The clock service makes a program's output depend on the second it
  // runs in: a difference counts only when the interpreter repeats itself.
  Outcome again = runOnce(data, size, false);
  if (again.hash != interpreted.hash || again.length != interpreted.length ||
      again.status != interpreted.status || again.machine != interpreted.machine)
    return 0;
  tiersDiffer(!sameOutput ? "standard output"
              : !sameEnd  ? "the end of the run"
                          : "the machine left (variables, stack)",
              interpreted, native);
}
