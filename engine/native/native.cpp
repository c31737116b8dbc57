#include "engine/native/native.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

#include "engine/interp.h"
#include "engine/loop.h"
#include "machine/machine.h"
#include "runtime/memory.h"
#include "runtime/stop.h"

#if TAL_NATIVE
#include "engine/native/compiler.h"
#include "engine/native/exits.h"
#include "engine/native/guard.h"
#endif

namespace tal::native {

#if !TAL_NATIVE
struct ExitTable {};
#endif

Code::Code() = default;
Code::~Code() {
  release();
}

#if TAL_NATIVE

bool supported() {
  return asmjit::Environment::host().arch() == Masm::arch();
}

namespace {

// Copies the code into pages of its own: mapped readable and writable while
// it is written, then readable and executable, never both writable and
// executable. Null when the pages cannot be had or made executable;
// `bytes` gets the mapping's length.
void* place(asmjit::CodeHolder& code, size_t& mapped) {
  using asmjit::VirtMem::MemoryFlags;
  if (code.flatten() != asmjit::kErrorOk || code.resolveUnresolvedLinks() != asmjit::kErrorOk) return nullptr;
  size_t page = asmjit::VirtMem::info().pageSize;
  size_t size = code.codeSize();
  size_t bytes = (size + page - 1) / page * page;
  void* p = nullptr;
  if (asmjit::VirtMem::alloc(&p, bytes, MemoryFlags::kAccessRW) != asmjit::kErrorOk) return nullptr;
  // Relocation may shorten the code, never lengthen it; the rest of the
  // last page is cleared.
  bool ok = code.relocateToBase(reinterpret_cast<uintptr_t>(p)) == asmjit::kErrorOk &&
            code.copyFlattenedData(p, bytes, asmjit::CopySectionFlags::kPadTargetBuffer) == asmjit::kErrorOk;
  if (ok) {
    asmjit::VirtMem::flushInstructionCache(p, size);
    ok = asmjit::VirtMem::protect(p, bytes, MemoryFlags::kAccessRX) == asmjit::kErrorOk;
  }
  if (!ok) {
    asmjit::VirtMem::release(p, bytes);
    return nullptr;
  }
  mapped = bytes;
  return p;
}

// The loaded image's instructions and routines (each routine's guard gets
// code too).
struct ImageSize {
  int64_t instructions = 0;
  int64_t routines = 0;
  bool lean() const { return instructions > kLeanAbove; }
};

ImageSize imageSize(const Machine& m) {
  ImageSize s;
  for (int32_t r = 0; r < m.nroutines; ++r) s.instructions += m.routines[r].count;
  s.routines = m.nroutines;
  return s;
}

// The most memory compiling may take beside the image: asmjit's buffer, its
// labels and their links, the emitter's tables and the code's pages. It is
// linear in the instructions and the routines; the constants hold the
// costliest shapes measured (docs/limits.md) with room to spare.
constexpr size_t kFullBytesPerInstruction = 2048;
constexpr size_t kLeanBytesPerInstruction = 320;
constexpr size_t kBytesPerRoutine = 320;
constexpr size_t kCompilerBytes = size_t{256} << 10;

size_t compilerBound(const ImageSize& s) {
  // Both counts are below 2^31, so no product wraps around.
  size_t perInstruction = s.lean() ? kLeanBytesPerInstruction : kFullBytesPerInstruction;
  return kCompilerBytes + static_cast<size_t>(s.instructions) * perInstruction +
         static_cast<size_t>(s.routines) * kBytesPerRoutine;
}

void* compileImage(Machine& m, const Options& options, Stats* stats, size_t& mapped, ExitTable& exits) {
  auto start = std::chrono::steady_clock::now();
  prepareImage(m);
  ImageSize size = imageSize(m);
  asmjit::CodeHolder code;
  std::vector<CodeOffset> offsets;
  std::vector<CodeMark> marks;
  void* fn = nullptr;
  // Where the back end's short branches may not reach across the code, a
  // program whose code did not fit is compiled once more with long ones.
  for (bool far : {false, true}) {
    if (far && !Masm::shortBranches()) break;
    code.reset();
    if (code.init(asmjit::Environment::host()) != asmjit::kErrorOk) return nullptr;
    // Room for the usual size of the code at once, rather than by doubling.
    size_t perInstruction = size.lean() ? 40 : 96;  // the lean form is smaller; a guard takes about 24
    code.reserveBuffer(&code.textSection()->buffer(),
                       static_cast<size_t>(size.instructions) * perInstruction +
                           static_cast<size_t>(size.routines) * 32 + 4096);
    offsets.clear();
    offsets.reserve(static_cast<size_t>(size.instructions + size.routines));
    marks.clear();
    if (emitProgram(m, code, options, offsets, options.pieces ? &marks : nullptr, exits, far))
      fn = place(code, mapped);
    if (fn) break;
  }
  if (!fn) return nullptr;
  // Offsets become addresses: the code of every instruction, for the
  // jumps and returns whose target is known only while running.
  auto base = reinterpret_cast<uintptr_t>(fn) + static_cast<uintptr_t>(code.textSection()->offset());
  for (const CodeOffset& o : offsets) o.pc->target = reinterpret_cast<const void*>(base + o.offset);
  if (stats) {
    // Each mark's piece runs to the next mark, the last to the end of the code.
    stats->pieces.clear();
    for (size_t k = 0; k < marks.size(); ++k) {
      size_t end = k + 1 < marks.size() ? marks[k + 1].offset : code.textSection()->buffer().size();
      if (end > marks[k].offset)
        stats->pieces.push_back(
            {marks[k].routine, marks[k].instruction, base + marks[k].offset, end - marks[k].offset});
    }
  }
  if (stats) {
    stats->instructions = size.instructions;
    stats->routines = m.nroutines;
    stats->codeBytes = code.codeSize();
    stats->milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  return fn;
}

}  // namespace

bool Code::compile(Machine& m, const Options& options, Stats* stats) {
  release();
  if (!supported()) return false;
  // Compiling takes memory the count does not see (asmjit's own), within
  // compilerBound: the tier compiles only when that fits under the limit
  // beside what the machine holds, so that the process stays within the
  // limit while it compiles; otherwise the interpreter runs the program.
  // The program's own count is the same either way.
  size_t bound = compilerBound(imageSize(m));
  if (!m.heap.fits(bound)) return false;
  // The compiler's own memory is not the program's: when the host has none
  // left for it, the interpreter runs the program instead.
  void* fn = nullptr;
  try {
    exits_ = std::make_unique<ExitTable>();
    fn = compileImage(m, options, stats, bytes_, *exits_);
  } catch (const std::bad_alloc&) {
    fn = nullptr;
  }
  entry_ = reinterpret_cast<Entry>(fn);
  counting_ = m.budget != kNoBudget;
  return fn != nullptr;
}

Result Code::run(Machine& m) {
  if (m.budget != kNoBudget && !counting_) return interpret(m);
  m.stepsLeft = m.budget;
  return boundedRun(m, [&] {
    m.rp = 0;
    entry_(&m, m.routines[0].code[0].target);
    // The code returns only when a handler or hook threw.
    if (std::exception_ptr e = std::exchange(m.pending, nullptr)) std::rethrow_exception(e);
    stop(StopKind::Fault, 0, "", "the native code ended without a stop");
  });
}

void Code::release() {
  if (entry_) asmjit::VirtMem::release(reinterpret_cast<void*>(entry_), bytes_);
  entry_ = nullptr;
  bytes_ = 0;
  exits_.reset();
}

#else

bool supported() {
  return false;
}
bool Code::compile(Machine&, const Options&, Stats*) {
  return false;
}
Result Code::run(Machine& m) {
  return interpret(m);
}
void Code::release() {
  exits_.reset();
}

#endif

}  // namespace tal::native
