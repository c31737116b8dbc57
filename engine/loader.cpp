// The loader: one forward pass over a program file that builds the program
// image (variables, routines, decoded instructions), refusing a bad file.
#include "engine/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/debuginfo.h"
#include "engine/ops.h"
#include "machine/machine.h"
#include "runtime/input.h"
#include "runtime/memory.h"
#include "runtime/stop.h"

namespace tal {

namespace {

// Program text where a program file belongs: the first bytes are all
// printable text with a line end among them, and the first word starts as a
// line of the text form does (a letter, a directive, a comment). `data`
// holds the first n bytes of the file, all of them when `whole`.
bool looksLikeAssemblerText(const uint8_t* data, size_t n, bool whole) {
  size_t k = n < 512 ? n : 512;
  whole = whole && k == n;
  bool lineEnd = false;
  for (size_t i = 0; i < k; ++i) {
    uint8_t c = data[i];
    if (c == '\n') lineEnd = true;
    if (!(c == '\n' || c == '\t' || c == '\r' || (c >= 32 && c < 127) || c >= 0x80)) return false;
  }
  size_t i = 0;
  while (i < k && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
  if (i == k) return false;
  uint8_t c = data[i];
  bool start =
      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == ';' || c == '#';
  return start && (lineEnd || whole);
}

int32_t readCount(Reader& r, const char* what) {
  size_t at = r.offset();
  int32_t c = readInt(r);
  if (c < 0) r.fail(std::string("negative ") + what + " " + std::to_string(c), at);
  return c;
}

// Until the whole file is read the variables do not exist (a file may
// declare more than memory holds, and is refused first if it is malformed):
// an operand that names variable m holds m in its pointer's place, and
// bindVariables turns it into the address of vars[m-1] at the end.
TalObject* variableNumber(int32_t m) {
  return reinterpret_cast<TalObject*>(static_cast<uintptr_t>(m));
}

int32_t numberOf(const TalObject* operand) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(operand));
}

bool namesVariable(const Opcode& row, int j) {
  return row.argtypes[j] == VAR || (j == 0 && writesDestination(row.instruction));
}

void bindVariables(Machine& m) {
  for (int32_t r = 0; r < m.nroutines; ++r)
    for (int32_t i = 0; i < m.routines[r].count; ++i) {
      Instruction& in = m.routines[r].code[i];
      const Opcode& row = opcodes[in.opcode];
      for (int j = 0; j < row.nargs; ++j)  // null: a destination that names no variable
        if (namesVariable(row, j) && in.args[j]) in.args[j] = m.vars + (numberOf(in.args[j]) - 1);
    }
}

// One load: the machine it builds into, the file, what to make.
struct Load {
  Machine& m;
  Reader& r;
  const LoadOptions& options;
};

// An immediate operand, counted as every block is; freed unless taken.
struct Immediate {
  TalObject* v;
  explicit Immediate(Heap& h) : v(new (h.alloc(sizeof(TalObject))) TalObject()) {}
  Immediate(const Immediate&) = delete;
  Immediate& operator=(const Immediate&) = delete;
  ~Immediate() {
    if (!v) return;
    v->~TalObject();
    release(v, sizeof(TalObject));
  }
  TalObject* take() {
    TalObject* t = v;
    v = nullptr;
    return t;
  }
};

// The least number of bytes the operands of an instruction take.
size_t operandBytes(const Opcode& row) {
  size_t n = 0;
  for (int j = 0; j < row.nargs; ++j) n += row.argtypes[j] == IMM ? 2 : 1;
  return n;
}

// Makes routines[routine].code hold `capacity` instructions and the guard,
// every new one a guard until it is read (so that a failure frees exactly
// what was read).
void growCode(Machine& m, int32_t routine, int32_t capacity) {
  Routine& rt = m.routines[routine];
  int32_t old = rt.code ? rt.count + 1 : 0;
  size_t bytes = (static_cast<size_t>(capacity) + 1) * sizeof(Instruction);
  rt.code = static_cast<Instruction*>(
      m.heap.realloc(rt.code, static_cast<size_t>(old) * sizeof(Instruction), bytes));
  for (int32_t i = old; i <= capacity; ++i)
    new (rt.code + i) Instruction{nullptr, {nullptr, nullptr, nullptr}, {nullptr}, kGuardOpcode, 0, 0};
  rt.count = capacity;
}

// The next capacity of an array that grows as its n fields arrive (the
// file's size is not known): doubling from `first`, never beyond n.
int32_t nextCapacity(int32_t have, int32_t n, int32_t first) {
  int32_t c = have == 0 ? first : (n - have < have ? n : 2 * have);
  return c < n ? c : n;
}

void readCode(const Load& load, int32_t routine, int32_t nvarsDeclared) {
  Machine& m = load.m;
  Reader& r = load.r;
  size_t at = r.offset();
  int32_t n = readCount(r, "instruction count");
  r.owe(static_cast<size_t>(n), "instruction count", n, "", at);  // an opcode byte each at least
  growCode(m, routine, r.sizeKnown() ? n : nextCapacity(0, n, 16));
  for (int32_t i = 0; i < n; ++i) {
    if (i == m.routines[routine].count) growCode(m, routine, nextCapacity(i, n, 16));
    r.settle(1);
    r.instruction = i + 1;
    Instruction& in = m.routines[routine].code[i];
    at = r.offset();
    size_t begin = at;
    uint8_t op = r.readByte();
    if (op >= kOpcodeCount) r.fail("opcode " + std::to_string(op) + " is not an instruction", at);
    in.opcode = op;  // before the operands, so that a failure frees what was read
    const Opcode& row = opcodes[op];
    r.oweMore(operandBytes(row));
    for (int j = 0; j < row.nargs; ++j) {
      at = r.offset();
      if (row.argtypes[j] == IMM) {
        r.settle(2);
        if (j == 0 && writesDestination(row.instruction)) {
          Immediate d(m.heap);
          readValue(r, m.heap, d.v);
          if (d.v->isInteger() && d.v->integer() >= 1 && d.v->integer() <= nvarsDeclared)
            in.args[0] = variableNumber(d.v->integer());
          else if (instructions[row.instruction].roles[0] == R_OPTDST) {
            in.args[1] = d.take();  // names no variable: kept to be shown
            in.owned = static_cast<uint8_t>(in.owned | 2u);
          } else
            r.fail("destination is not an integer from 1 to " + std::to_string(nvarsDeclared), at);
          continue;
        }
        in.args[j] = Immediate(m.heap).take();
        in.owned = static_cast<uint8_t>(in.owned | 1u << j);
        readValue(r, m.heap, in.args[j]);
      } else {
        r.settle(1);
        int32_t number = readInt(r);
        if (number < 1 || number > nvarsDeclared)
          r.fail("variable number " + std::to_string(number) + " outside 1.." + std::to_string(nvarsDeclared),
                 at);
        in.args[j] = variableNumber(number);
      }
    }
    const InstructionObserver& seen = load.options.observer;
    if (seen.fn) seen.fn(seen.context, routine, i, begin, r.offset());
  }
  r.instruction = 0;
}

void growRoutines(Machine& m, int32_t capacity) {
  m.routines =
      static_cast<Routine*>(m.heap.realloc(m.routines, static_cast<size_t>(m.nroutines) * sizeof(Routine),
                                           static_cast<size_t>(capacity) * sizeof(Routine)));
  for (int32_t i = m.nroutines; i < capacity; ++i) m.routines[i] = Routine{nullptr, -1};
  m.nroutines = capacity;
}

// Returns the offset just after routine 0.
size_t build(const Load& load) {
  Machine& m = load.m;
  Reader& r = load.r;
  if (m.routines || m.nvars) m.reset();  // a machine that holds a program
  clearDebugInfo(m);
  try {
    int32_t v = readCount(r, "variable count");
    size_t at = r.offset();
    int32_t nr = readCount(r, "routine count");
    // Every routine, routine 0 too, takes its count's byte at least.
    r.owe(static_cast<size_t>(nr) + 1, "routine count", nr, "", at);
    if (nr == INT32_MAX) r.fail("routine count 2147483647 is more than the machine holds", at);
    growRoutines(m, r.sizeKnown() ? nr + 1 : nextCapacity(0, nr + 1, 16));
    for (int32_t i = 1; i <= nr; ++i) {
      if (i == m.nroutines) growRoutines(m, nextCapacity(i, nr + 1, 16));
      r.settle(1);
      r.routine = i;
      readCode(load, i, v);
    }
    r.settle(1);
    r.routine = 0;
    readCode(load, 0, v);
    size_t end = r.offset();
    r.keepUpToHere();
    // The file is sound: now the variables.
    m.nvars = v;
    if (load.options.variables) {
      m.vars = static_cast<TalObject*>(m.heap.alloc(static_cast<size_t>(v) * sizeof(TalObject)));
      for (int32_t i = 0; i < v; ++i) new (m.vars + i) TalObject();
      bindVariables(m);
    }
    return end;
  } catch (LoadError& e) {
    m.reset();
    if (looksLikeAssemblerText(r.head(), r.headSize(), r.headWhole())) e.looksLikeText = true;
    throw;
  } catch (...) {
    m.reset();
    throw;
  }
}

}  // namespace

int32_t operandVariable(const Machine& m, const TalObject* operand) {
  return m.vars ? static_cast<int32_t>(operand - m.vars + 1) : numberOf(operand);
}

size_t loadProgram(Machine& m, const uint8_t* data, size_t n, bool sizeKnown, const LoadOptions& options) {
  Reader r(data, n, sizeKnown);
  size_t end = build({m, r, options});
  if (sizeKnown) loadDebugSection(m, data + end, n - end);  // as from a pipe: none
  return end;
}

size_t readFile(Machine& m, FILE* f, const LoadOptions& options) {
  int fd = fileno(f);
  size_t size = Reader::kUnknownSize;
  struct stat st;
  // A regular file's size is known, except that some (those of /proc) say 0
  // and hold bytes all the same: those are read as a stream.
  off_t at = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at <= st.st_size) size = static_cast<size_t>(st.st_size - at);
  }
  Reader r(fd, size);
  if (options.keep) r.keep(options.keep);
  size_t end = build({m, r, options});
  // A debug section after routine 0 is read from a file of known size,
  // header first; from a stream only when asked for.
  if (size != Reader::kUnknownSize && end <= size)
    loadDebugSectionFrom(m, fd, static_cast<uint64_t>(at) + end, size - end);
  else if (size == Reader::kUnknownSize && options.sectionFromStream)
    loadDebugSectionFrom(
        m, [](void* reader, uint8_t* p, size_t n) { return static_cast<Reader*>(reader)->readRest(p, n); },
        &r, UINT64_MAX);
  return end;
}

}  // namespace tal
