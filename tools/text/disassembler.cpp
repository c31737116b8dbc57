// The disassembler: a loaded program image back to the text form, which the
// assembler reads again to the same program file.
#include "tools/text/disassembler.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/interp.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "machine/image.h"

namespace tal::text {

namespace {

bool isStringChar(const TalObject& e) {
  return e.type == T_INTEGER &&
         ((e.iVal >= 32 && e.iVal <= 126) || e.iVal == '\n' || e.iVal == '\t' || e.iVal == '\r');
}

bool isString(const TalObject& v) {
  if (v.size == 0) return false;
  for (int32_t i = 0; i < v.size; ++i)
    if (!isStringChar(v.children[i])) return false;
  return true;
}

void appendString(std::string& s, const TalObject& v, size_t limit) {
  s += '"';
  for (int32_t i = 0; i < v.size && s.size() <= limit; ++i) {
    char c = static_cast<char>(v.children[i].iVal);
    switch (c) {
      case '\n':
        s += "\\n";
        break;
      case '\t':
        s += "\\t";
        break;
      case '\r':
        s += "\\r";
        break;
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      default:
        s += c;
    }
  }
  s += '"';
}

std::string lowerName(HandlerId h) {
  std::string s = handlers[h].name;
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Written as appends: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
std::string numbered(char prefix, int64_t n) {
  std::string s(1, prefix);
  s += std::to_string(n);
  return s;
}

std::string variable(const TalObject* p) {
  return numbered('v', p - vars + 1);
}

// The 1-based instruction an immediate jump operand names in a routine of
// `count` instructions, or 0.
int32_t labelOf(const TalObject* v, int32_t count) {
  if (v->type == T_INTEGER && v->iVal >= 1 && v->iVal <= count) return v->iVal;
  return 0;
}

bool immediateJump(const Instruction& in) {
  const Opcode& row = opcodes[in.opcode];
  return handlers[row.handler].roles[0] == R_LBL && row.argtypes[0] == IMM;
}

}  // namespace

std::string formatAtom(double a) {
  if (std::isnan(a)) {
    uint64_t d;
    std::memcpy(&d, &a, sizeof d);
    uint32_t bits =
        static_cast<uint32_t>(d >> 63) << 31 | 0x7F800000u | static_cast<uint32_t>(d >> 29 & 0x7FFFFF);
    if (bits == 0x7FC00000u) return "nan";
    if (bits == 0xFFC00000u) return "-nan";
    char buf[32];
    std::snprintf(buf, sizeof buf, "atom:0x%08X", static_cast<unsigned>(bits));
    return buf;
  }
  if (std::isinf(a)) return a < 0 ? "-inf" : "inf";
  char buf[64];
  if (a == std::floor(a) && std::fabs(a) < 1e16) {
    std::snprintf(buf, sizeof buf, "%.0f.0", a);
    if (std::signbit(a) && buf[0] != '-') return std::string("-") + buf;
    return buf;
  }
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, a);
    if (std::strtod(buf, nullptr) == a) break;
  }
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string formatValue(const TalObject& v, size_t maxChars) {
  std::string s;
  struct Frame {
    const TalObject* items;
    int32_t i, n;
  };
  std::vector<Frame> open;
  const TalObject* cur = &v;
  while (s.size() <= maxChars) {
    if (cur->type == T_INTEGER) {
      s += std::to_string(cur->iVal);
    } else if (cur->type == T_ATOM) {
      s += formatAtom(cur->aVal);
    } else if (isString(*cur)) {
      appendString(s, *cur, maxChars);
    } else if (cur->size == 0) {
      s += "{}";
    } else {
      s += '{';
      open.push_back({cur->children, 0, cur->size});
    }
    // The next element, closing finished sequences.
    while (!open.empty() && open.back().i == open.back().n) {
      s += '}';
      open.pop_back();
    }
    if (open.empty()) break;
    Frame& f = open.back();
    if (f.i > 0) s += ", ";
    cur = f.items + f.i++;
  }
  if (s.size() > maxChars) {
    s.resize(maxChars);
    s += "\xE2\x80\xA6";  // …
  }
  return s;
}

std::string formatInstruction(int32_t routine, int32_t index) {
  const Routine& rt = routines[routine];
  const Instruction& in = rt.code[index];
  const Opcode& row = opcodes[in.opcode];
  const InstructionInfo& info = handlers[row.handler];
  std::string s = lowerName(row.handler);
  for (int j = 0; j < row.nargs; ++j) {
    s += j ? ", " : " ";
    const TalObject* a = in.args[j];
    if (row.argtypes[j] == VAR || (j == 0 && info.roles[0] == R_DST)) {
      s += variable(a);
    } else if (int32_t l = info.roles[j] == R_LBL ? labelOf(a, rt.count) : 0) {
      s += numbered('L', l);
    } else {
      s += formatValue(*a);
    }
  }
  return s;
}

std::string disassembleLoaded() {
  std::string s = "; program file: " + std::to_string(nvars) + " variable" + (nvars == 1 ? "" : "s") + ", " +
                  std::to_string(nroutines) + " routine" + (nroutines == 1 ? "" : "s") + "\n";
  s += ".vars " + std::to_string(nvars) + "\n";
  for (int32_t k = 1; k <= nroutines; ++k) {
    int32_t r = k % nroutines;  // 1..N, then 0
    const Routine& rt = routines[r];
    std::vector<bool> target(static_cast<size_t>(rt.count), false);
    for (int32_t i = 0; i < rt.count; ++i)
      if (immediateJump(rt.code[i]))
        if (int32_t l = labelOf(rt.code[i].args[0], rt.count)) target[static_cast<size_t>(l - 1)] = true;
    s += "\n.routine " + std::to_string(r) + "\n";
    for (int32_t i = 0; i < rt.count; ++i) {
      if (target[static_cast<size_t>(i)]) s += numbered('L', i + 1) + ":\n";
      std::string line = "    " + formatInstruction(r, i);
      line.resize(std::max<size_t>(line.size() + 1, 25), ' ');
      s += line + "; " + std::to_string(i + 1) + "\n";
    }
  }
  return s;
}

std::string disassemble(const uint8_t* data, size_t n) {
  initOpcodes();
  loadProgram(data, n);
  std::string s = disassembleLoaded();
  resetMachine();
  return s;
}

}  // namespace tal::text
