// The loader: one forward pass over a program file that builds the program
// image (variables, routines, decoded instructions), refusing a bad file.
#include "engine/loader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/interp.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/input.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace tal {

namespace {

InstructionObserver observer = nullptr;
void* observerContext = nullptr;

// Program text where a program file belongs: the first bytes are all
// printable text with a line end among them, and the first word starts as a
// line of the text form does (a letter, a directive, a comment).
bool looksLikeAssemblerText(const uint8_t* data, size_t n) {
  size_t k = n < 512 ? n : 512;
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
  return start && (lineEnd || k == n);
}

int32_t readCount(Reader& r, const char* what) {
  size_t at = r.offset();
  int32_t c = readInt(r);
  if (c < 0) r.fail(std::string("negative ") + what + " " + std::to_string(c), at);
  return c;
}

void readCode(Reader& r, int32_t routine, int32_t n) {
  // Every instruction takes at least its opcode byte.
  if (static_cast<size_t>(n) > r.remaining())
    r.fail("instruction count " + std::to_string(n) + " larger than the " + std::to_string(r.remaining()) +
               " bytes left",
           r.offset());
  size_t bytes = (static_cast<size_t>(n) + 1) * sizeof(Instruction);
  auto* code = static_cast<Instruction*>(allocOrDie(bytes));
  for (int32_t i = 0; i <= n; ++i)
    new (code + i) Instruction{nullptr, {nullptr, nullptr, nullptr}, nullptr, kGuardOpcode, 0};
  routines[routine] = Routine{code, n};
  for (int32_t i = 0; i < n; ++i) {
    r.instruction = i + 1;
    Instruction& in = code[i];
    size_t at = r.offset(), begin = at;
    uint8_t op = r.readByte();
    if (op >= kOpcodeCount) r.fail("opcode " + std::to_string(op) + " is not an instruction", at);
    in.opcode = op;  // before the operands, so that a failure frees what was read
    const Opcode& row = opcodes[op];
    for (int j = 0; j < row.nargs; ++j) {
      at = r.offset();
      if (row.argtypes[j] == IMM) {
        if (j == 0 && writesDestination(row.handler)) {
          auto d = std::make_unique<TalObject>();
          readValue(r, d.get());
          if (d->type == T_INTEGER && d->iVal >= 1 && d->iVal <= nvars)
            in.args[0] = vars + (d->iVal - 1);
          else if (handlers[row.handler].roles[0] == R_OPTDST)
            in.args[1] = d.release();  // names no variable: kept to be shown
          else
            r.fail("destination is not an integer from 1 to " + std::to_string(nvars), at);
          continue;
        }
        in.args[j] = new TalObject();
        readValue(r, in.args[j]);
      } else {
        int32_t m = readInt(r);
        if (m < 1 || m > nvars)
          r.fail("variable number " + std::to_string(m) + " outside 1.." + std::to_string(nvars), at);
        in.args[j] = vars + (m - 1);
      }
    }
    if (observer) observer(observerContext, routine, i, begin, r.offset());
  }
  r.instruction = 0;
}

}  // namespace

void loadProgram(const uint8_t* data, size_t n) {
  resetMachine();
  Reader r(data, n);
  try {
    int32_t v = readCount(r, "variable count");
    vars = static_cast<TalObject*>(allocOrDie(static_cast<size_t>(v) * sizeof(TalObject)));
    for (int32_t i = 0; i < v; ++i) new (vars + i) TalObject();
    nvars = v;
    size_t at = r.offset();
    int32_t nr = readCount(r, "routine count");
    // Every routine takes at least its instruction count's byte.
    if (static_cast<size_t>(nr) > r.remaining() || nr == INT32_MAX)
      r.fail("routine count " + std::to_string(nr) + " larger than the bytes left", at);
    nroutines = nr + 1;
    routines = static_cast<Routine*>(allocOrDie(static_cast<size_t>(nroutines) * sizeof(Routine)));
    for (int32_t i = 0; i < nroutines; ++i) routines[i] = Routine{nullptr, -1};
    for (int32_t i = 1; i <= nr; ++i) {
      r.routine = i;
      readCode(r, i, readCount(r, "instruction count"));
    }
    r.routine = 0;
    readCode(r, 0, readCount(r, "instruction count"));
  } catch (LoadError& e) {
    resetMachine();
    if (looksLikeAssemblerText(data, n)) e.what += " (this looks like assembler text: assemble it first)";
    throw;
  } catch (...) {
    resetMachine();
    throw;
  }
}

void setInstructionObserver(InstructionObserver fn, void* context) {
  observer = fn;
  observerContext = context;
}

void readFile(FILE* f) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!readAll(f, bytes, reason)) throw LoadError{"the file cannot be read: " + reason, bytes.size()};
  loadProgram(bytes.data(), bytes.size());
}

namespace {

// A diagnostic that ends `run` before the program starts: on standard output,
// where the machine prints, and on standard error with the tool's name.
// Where both streams are the same file (one terminal), the second would only
// repeat the first.
int refuse(const std::string& text) {
  outFormat("%s\n", text.c_str());
  outFlush();
  struct stat out, err;
  bool same =
      ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  if (!same) {
    std::string line = std::string(toolName()) + ": " + text + "\n";
    writeError(line.data(), line.size());
  }
  return 1;
}

}  // namespace

int startMachine(const char* path, bool quiet) {
  if (!quiet) outFormat("Initalizing opcodes\n");
  initOpcodes();
  std::string reason;
  FILE* f = openInput(path, reason);
  if (!f) return refuse("Can't open " + std::string(path) + ": " + reason);
  if (!quiet) outFormat("Reading file\n");
  std::vector<uint8_t> bytes;
  bool read = readAll(f, bytes, reason);
  closeInput(f);
  if (!read) return refuse("Can't read " + std::string(path) + ": " + reason);
  try {
    loadProgram(bytes.data(), bytes.size());
  } catch (const LoadError& e) {
    return refuse(e.describe());
  }
  if (!quiet) {
    outFormat("Running code");
    outLineEnd();
  }
  return 0;
}

}  // namespace tal
