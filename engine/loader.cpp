// The loader: one forward pass over a program file that builds the program
// image (variables, routines, decoded instructions), refusing a bad file.
#include "engine/loader.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "engine/interp.h"
#include "engine/ops.h"
#include "machine/image.h"
#include "runtime/memory.h"
#include "runtime/output.h"

namespace tal {

namespace {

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
    size_t at = r.offset();
    uint8_t op = r.readByte();
    if (op >= kOpcodeCount) r.fail("opcode " + std::to_string(op) + " is not an instruction", at);
    in.opcode = op;  // before the operands, so that a failure frees what was read
    const Opcode& row = opcodes[op];
    for (int j = 0; j < row.nargs; ++j) {
      at = r.offset();
      if (row.argtypes[j] == IMM) {
        if (j == 0 && writesDestination(row.handler)) {
          TalObject d;
          readValue(r, &d);
          if (d.type != T_INTEGER || d.iVal < 1 || d.iVal > nvars)
            r.fail("destination is not an integer from 1 to " + std::to_string(nvars), at);
          in.args[0] = vars + (d.iVal - 1);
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
  } catch (...) {
    resetMachine();
    throw;
  }
}

void readFile(FILE* f) {
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  loadProgram(bytes.data(), bytes.size());
}

int startMachine(const char* path) {
  outFormat("Initalizing opcodes\n");
  initOpcodes();
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    outFormat("Can't open %s: %s\n", path, std::strerror(errno));
    outFlush();
    return 1;
  }
  outFormat("Reading file\n");
  try {
    readFile(f);
  } catch (const LoadError& e) {
    std::fclose(f);
    outFormat("%s\n", e.describe().c_str());
    outFlush();
    return 1;
  }
  std::fclose(f);
  outFormat("Running code");
  outLineEnd();
  return 0;
}

}  // namespace tal
