/*
 * Writes a loaded program's values, instructions and places as text, keeping no state and leaving
 * the machine unchanged. A place line is built in layers: placeLine wraps placeText, which joins
 * placeName with formatInstruction, and that writes each operand by its role. Operands take their
 * names from the debug section's lookups and fall back to numbered names or plain values when
 * there is none. Values go through formatValue, which also enforces the length limit. In the other
 * direction, the debug section's reader uses escapeText here for the file names it stores.
 */
#include "engine/describe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/debuginfo.h"
#include "engine/loader.h"
#include "engine/ops.h"
#include "machine/instruct.h"

namespace tal {

namespace {

bool isPrintable(int32_t c) {
  return (c >= 32 && c <= 126) || c == '\n' || c == '\t' || c == '\r';
}

// A sequence reads as text when it is not empty, every element is a byte
// (an integer 0..255) and at least half of them are printable characters;
// the other bytes are written as \xHH escapes.
bool isString(const TalObject& v) {
  // An empty sequence is refused here so that formatValue writes it as {} and not as "".
  if (v.size == 0) return false;
  int32_t printable = 0;
  for (int32_t i = 0; i < v.size; ++i) {
    const TalObject& e = v.children[i];
    if (!e.isInteger() || e.integer() < 0 || e.integer() > 255) return false;
    if (isPrintable(e.integer())) ++printable;
  }
  // With one printable byte, a sequence of two is text (2 >= 2) but a sequence of three is not (2
  // < 3).
  return printable * 2 >= v.size;
}

// Expects a sequence that isString accepted, so each element is an integer 0..255 and iVal can be
// read directly. The loop stops once s passes the limit; the closing quote then lies beyond it
// too, and formatValue cuts both off.
void appendString(std::string& s, const TalObject& v, size_t limit) {
  s += '"';
  for (int32_t i = 0; i < v.size && s.size() <= limit; ++i) {
    int32_t c = v.children[i].iVal;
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
        if (c >= 32 && c <= 126) {
          s += static_cast<char>(c);
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(c));
          s += esc;
        }
    }
  }
  s += '"';
}

std::string lowerName(InstructionId h) {
  std::string s = instructions[h].name;
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Written as appends: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
std::string numbered(char prefix, int64_t n) {
  std::string s(1, prefix);
  s += std::to_string(n);
  return s;
}

// The 1-based instruction an immediate jump operand names in a routine of
// `count` instructions, or 0.
int32_t labelOf(const TalObject* v, int32_t count) {
  // A jump to count + 1, just after the last instruction, gives 0 as well and is therefore shown
  // as a plain number.
  if (v->isInteger() && v->integer() >= 1 && v->integer() <= count) return v->integer();
  return 0;
}

// An immediate as a line that names its instruction shows it: cut at
// maxChars, then its number of elements.
std::string formatImmediate(const TalObject& v, size_t maxChars) {
  std::string s = formatValue(v, maxChars);
  // formatValue returns more than maxChars bytes exactly when it has cut the value, because the
  // ellipsis is added after the cut, so the size alone tells whether the element count is wanted.
  if (s.size() > maxChars && v.isSequence()) s += " (" + std::to_string(v.length()) + " elements)";
  return s;
}

// An immediate routine number as its routine's name, when it has one.
std::string routineText(const Machine& m, const TalObject* v, size_t maxValueChars) {
  if (v->isInteger() && v->integer() >= 0 && v->integer() < m.nroutines) {
    std::string_view name = routineName(m, v->integer());
    if (!name.empty()) return std::string(name);
  }
  return formatImmediate(*v, maxValueChars);
}

}  // namespace

// Measures the unit that starts at b[i], which must exist: one ASCII byte, one whole UTF-8
// sequence, or one byte that starts no valid sequence. The result is at least 1, so a caller
// stepping by it always advances; kept tells whether the unit may be shown as it is.
size_t textUnit(std::string_view b, size_t i, bool& kept) {
  auto c = static_cast<unsigned char>(b[i]);
  if (c < 0x80) {
    kept = (c >= 0x20 || c == '\t') && c != 0x7F;
    return 1;
  }
  // The length of a UTF-8 sequence and the least code point it may hold.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // The lead byte gives its low bits and each following byte six more: E2 82 AC gives 2, then
  // 0x82, then 0x20AC.
  uint32_t cp = n == 2 ? c & 0x1Fu : n == 3 ? c & 0x0Fu : c & 0x07u;
  size_t k = 1;
  for (; n && k < n && i + k < b.size(); ++k) {
    auto d = static_cast<unsigned char>(b[i + k]);
    if ((d & 0xC0) != 0x80) break;
    cp = cp << 6 | (d & 0x3Fu);
  }
  // A sequence cut short leaves k below n. The ranges refuse overlong forms (E0 80 80 would give
  // 0), surrogates and values above 0x10FFFF; two bytes need no range, since a lead of C2 or more
  // already gives at least 0x80.
  bool valid = n && k == n && (n != 3 || (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF))) &&
               (n != 4 || (cp >= 0x10000 && cp <= 0x10FFFF));
  if (!valid) {  // the next byte may start a sequence of its own
    kept = false;
    return 1;
  }
  kept = !(cp >= 0x80 && cp <= 0x9F);  // a C1 control is not
  return n;
}

// A backslash in the input is kept as it is, so the result is for display and can't be turned back
// into the original bytes.
std::string escapeText(std::string_view b) {
  std::string s;
  s.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    bool kept;
    size_t n = textUnit(b, i, kept);
    if (kept) {
      s.append(b.data() + i, n);
    } else {
      static const char digits[] = "0123456789ABCDEF";
      // A refused unit can be two bytes long, a C1 control, and then each byte gets its own
      // escape: C2 85 becomes \xC2\x85.
      for (size_t k = i; k < i + n; ++k) {
        auto c = static_cast<unsigned char>(b[k]);
        s += "\\x";
        s += digits[c >> 4];
        s += digits[c & 15];
      }
    }
    i += n;
  }
  return s;
}

std::string formatAtom(double a) {
  if (std::isnan(a)) {
    uint64_t d;
    std::memcpy(&d, &a, sizeof d);
    // Narrows the NaN to its 32-bit pattern by moving bits: the sign goes from bit 63 to 31 and
    // the top 23 fraction bits go down by 29. A conversion to float could change a signaling NaN's
    // payload. The double 0x7FF8000000000000 gives 0x7FC00000, the plain "nan".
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
  // Whole numbers below 1e16 are written out in full with ".0", so 3 reads "3.0" and can't be
  // taken for an integer; 1e16 itself goes on to the search below and reads "1e+16".
  if (a == std::floor(a) && std::fabs(a) < 1e16) {
    std::snprintf(buf, sizeof buf, "%.0f.0", a);
    if (std::signbit(a) && buf[0] != '-') return std::string("-") + buf;
    return buf;
  }
  // Finds the fewest digits that read back as the same double, so 0.1 stays "0.1"; 17 digits are
  // enough for every double.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, a);
    if (std::strtod(buf, nullptr) == a) break;
  }
  std::string s = buf;
  // A 17-digit whole number such as 12345678901234568 comes out of %g with neither point nor
  // exponent and needs the ".0" to read as an atom.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Walks nested sequences with its own stack of frames, so deep nesting can't exhaust the call
// stack, and stops soon after maxChars is passed. For {1, {2, 3}} the outer frame is already at
// its end while the inner one is written, and both close together after the 3.
std::string formatValue(const TalObject& v, size_t maxChars) {
  std::string s;
  struct Frame {
    const TalObject* items;
    int32_t i, n;
  };
  std::vector<Frame> open;
  const TalObject* cur = &v;
  while (s.size() <= maxChars) {
    if (cur->isInteger()) {
      s += std::to_string(cur->integer());
    } else if (cur->isAtom()) {
      s += formatAtom(cur->atom());
    } else if (isString(*cur)) {
      appendString(s, *cur, maxChars);
    } else if (cur->length() == 0) {
      s += "{}";
    } else {
      s += '{';
      open.push_back({cur->elements(), 0, cur->length()});
    }
    // The next element, closing finished sequences.
    while (!open.empty() && open.back().i == open.back().n) {
      s += '}';
      open.pop_back();
    }
    if (open.empty()) break;
    Frame& f = open.back();
    if (f.i > 0) s += ", ";
    // The frame moves on before its element is written, so it is ready when a nested sequence
    // closes. f isn't used after this, as the next push_back may move the frames.
    cur = f.items + f.i++;
  }
  if (s.size() > maxChars) {
    // The text so far is all ASCII, so a cut at any byte splits no character; the ellipsis adds
    // three bytes beyond maxChars.
    s.resize(maxChars);
    s += "\xE2\x80\xA6";  // …
  }
  return s;
}

std::string formatVariable(const Machine& m, const TalObject* variable) {
  int32_t n = operandVariable(m, variable);
  std::string_view name = variableName(m, n);
  return name.empty() ? numbered('v', n) : std::string(name);
}

std::string formatLabel(const Machine& m, int32_t routine, int32_t index1) {
  std::string_view name = labelName(m, routine, index1);
  if (!name.empty()) return std::string(name);
  // The made-up name must not match a label of this routine or a variable, or it would read as
  // that one: if L5 is taken, L5_ is tried next.
  std::string s = numbered('L', index1);
  while (labelNamed(m, routine, s) || variableNamed(m, s)) s += '_';
  return s;
}

// Both routine and index must be in range, since nothing here checks them; placeText does so
// before it calls.
std::string formatInstruction(const Machine& m, int32_t routine, int32_t index, size_t maxValueChars) {
  const Routine& rt = m.routines[routine];
  const Instruction& in = rt.code[index];
  const Opcode& row = opcodes[in.opcode];
  const InstructionInfo& info = instructions[row.instruction];
  std::string s = lowerName(row.instruction);
  for (int j = 0; j < row.nargs; ++j) {
    s += j ? ", " : " ";
    const TalObject* a = in.args[j];
    if (j == 0 && info.roles[0] == R_OPTDST && !a) {
      // This case has to come first: the argument is null here, and later branches read through
      // it.
      s += formatImmediate(*in.args[1], maxValueChars);  // names no variable
    } else if (row.argtypes[j] == VAR || (j == 0 && writesDestination(row.instruction))) {
      s += formatVariable(m, a);
    } else if (int32_t l = info.roles[j] == R_LBL ? labelOf(a, rt.count) : 0) {
      // A target outside the routine made l zero, so it falls through to the last branch and shows
      // as its value.
      s += formatLabel(m, routine, l);
    } else if (info.roles[j] == R_RTN) {
      s += routineText(m, a, maxValueChars);
    } else {
      s += formatImmediate(*a, maxValueChars);
    }
  }
  return s;
}

int32_t jumpLabel(const Machine& m, int32_t routine, int32_t index) {
  const Routine& rt = m.routines[routine];
  const Instruction& in = rt.code[index];
  const Opcode& row = opcodes[in.opcode];
  // The operand count is tested first, as the first role and type matter only when there is an
  // operand. A target held in a variable gives 0, being unknown until the program runs.
  if (row.nargs == 0 || instructions[row.instruction].roles[0] != R_LBL || row.argtypes[0] != IMM) return 0;
  return labelOf(in.args[0], rt.count);
}

std::string placeName(const Machine& m, int32_t routine, int32_t index) {
  if (hasDebugInfo(m)) return debugPlaceName(m, routine, index);
  return "routine " + std::to_string(routine) + ", instruction " + std::to_string(index + 1);
}

std::string placeText(const Machine& m, int32_t routine, int32_t index) {
  // An index equal to count is allowed and means the place after the last instruction; only
  // smaller ones may reach formatInstruction, which reads code[index].
  if (routine < 0 || routine >= m.nroutines || index < 0 || index > m.routines[routine].count) return {};
  std::string s = placeName(m, routine, index);
  s += " (";
  s += index < m.routines[routine].count ? formatInstruction(m, routine, index, kImmediateChars)
                                         : "after the last instruction";
  s += ')';
  return s;
}

std::string placeLine(const Machine& m, const char* tool, int32_t routine, int32_t index,
                      const char* message) {
  std::string line = tool;
  line += ": ";
  std::string place = placeText(m, routine, index);
  // A place out of range gives an empty text and is left out, so the line is then just the tool,
  // the message and the newline.
  if (!place.empty()) line += place + ": ";
  line += message;
  line += '\n';
  return line;
}

}  // namespace tal
