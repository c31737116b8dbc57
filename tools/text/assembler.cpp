// The assembler: the text form of a program to a program file, with every
// error reported at its place in one run.
//
// Lines come from a stack of frames: the text assembled, the files it
// includes and the macro expansions, each read to its end before the frame
// below goes on. Constants and macros are resolved as the lines are read;
// names of variables, labels and routines after the last line, when all
// are known. A position names its line by the frame that gave it (source,
// line, expansion) and by a sequence number in reading order, which puts
// the messages in text order.
#include "tools/text/assembler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "engine/ops.h"
#include "tools/text/debugsection.h"
#include "tools/text/encoding.h"
#include "tools/text/sourcefile.h"

namespace tal::text {

namespace {

// Counts, variable numbers and routine numbers must fit in 32 signed bits. The decimal readers
// stop their sum at kMaxNumber + 1, so a number with any count of digits ends up just over the
// limit and is refused, without overflowing the 64-bit value that holds it.
constexpr int32_t kMaxNumber = INT32_MAX;
// Includes and macro expansions open inside one another at most this deep.
constexpr size_t kMaxNesting = 64;
// What includes, macro expansions and constants may add to the text, in
// bytes of the lines they give (each line counting kLineCost more, for what
// the assembler keeps of it) and elements of the literals they copy: a
// bound on what a short text can make the assembler hold.
constexpr size_t kMaxAdded = size_t{64} << 20;
// With this charge even empty lines run out: a macro of blank lines can give at most 64 MiB / 128
// = 524288 of them before charge() stops the reading.
constexpr size_t kLineCost = 128;
// Quoted tokens in messages are cut after this many bytes.
constexpr size_t kQuoted = 40;

// A digit or a '.' can't start a name, which is how parseLine tells a directive and parseScalar a
// number from a word. The cast matters: a negative char passed to isalpha is undefined behaviour.
bool isIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
// Also the test made right after a number: `12ab` and `1.2.3` are refused because the byte where
// the digits stop could still belong to a word.
bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// Gives -1 for '\0' too, which peek() returns past the end of the line, so the digit loops stop
// there without a bounds test.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `v12` / `V12`: the variable spelling.
bool looksLikeVariable(std::string_view id) {
  // A lone `v` and `v1x` are ordinary names. `v0` does have the variable spelling, so it goes to
  // parseVariable, which refuses it, and can't slip through as a name.
  if (id.size() < 2 || (id[0] != 'v' && id[0] != 'V')) return false;
  for (size_t i = 1; i < id.size(); ++i)
    if (!isDigit(id[i])) return false;
  return true;
}

// parseOperand reads these two words as literals before it looks for names, so a name spelled this
// way could not be referred to. The test is case-sensitive: `Inf` is a plain name.
bool isReservedWord(std::string_view id) {
  return id == "inf" || id == "nan";
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string upper(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// A token of the text in quotes, cut (at a character boundary) when long.
std::string quoted(std::string_view s) {
  if (s.size() <= kQuoted) return "'" + std::string(s) + "'";
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a byte that
  // starts one. If a three-byte character fills bytes 39 to 41, byte 40 is a continuation and the
  // cut goes to 39, leaving the whole character out.
  size_t n = kQuoted;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return "'" + std::string(s.substr(0, n)) + "\xE2\x80\xA6'";
}

// Edit distance with adjacent transpositions (optimal string alignment): a
// swapped pair of letters costs 1, as typing makes it.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i bytes of a into the first j bytes of b. Row 0 and
  // column 0 are pure insertions and deletions, and each other cell needs the cells above and to
  // the left of it, so the loops go upward.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The last two bytes are the same pair swapped, so one edit covers both. For `jpm` and
      // `jmp`, d[3][3] becomes d[1][1] + 1 = 1, where two substitutions would have cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The name nearest to a word that is none, when one is near enough to be a
// typo: first one that differs only in case, else the nearest within 2 edits
// (and fewer than the word's length), the first among equals. "" if none.
std::string nearestName(std::string_view word, const std::vector<std::string>& names) {
  std::string lw = lower(word);
  for (const std::string& n : names)
    if (n != word && lower(n) == lw) return n;
  std::string best;
  // One more than the largest distance accepted, since the tests below are strict. It shrinks with
  // each better name, so a later name at an equal distance does not replace an earlier one.
  size_t bestDistance = 3;
  for (const std::string& n : names) {
    size_t gap = n.size() > word.size() ? n.size() - word.size() : word.size() - n.size();
    if (gap >= bestDistance) continue;  // the distance is at least the gap
    size_t dist = editDistance(word, n);
    // A distance as large as the word would mean that nothing of it need be left: for the
    // one-letter word `x`, the name `y` is at distance 1 and is not offered.
    if (dist < bestDistance && dist < word.size() && n != word) {
      best = n;
      bestDistance = dist;
    }
  }
  return best;
}

// Gives an empty string when no name is near, so callers can append the result to a message
// without a test.
std::string didYouMean(std::string_view word, const std::vector<std::string>& names) {
  std::string n = nearestName(word, names);
  return n.empty() ? std::string() : "; did you mean '" + n + "'?";
}

// The mnemonics in lower case, in the instruction list's order.
const std::vector<std::string>& mnemonics() {
  // Built on the first call and kept. The order counts, because nearestName gives the first of
  // equally near names.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const InstructionInfo& in : instructions) v.push_back(lower(in.name));
    return v;
  }();
  return names;
}

// The index found is the instruction's InstructionId, as the other lookups in `instructions` use
// it, and is stored as Instr::handler. The word is compared in upper case, so mnemonics may be
// written in any case, unlike macro names.
int findMnemonic(std::string_view word) {
  std::string name = upper(word);
  for (int h = 0; h < I_COUNT; ++h)
    if (name == instructions[h].name) return h;
  return -1;
}

// The exact decimal value of a float.
std::string exactDecimal(float f) {
  // A float's smallest step is 2^-149, which takes 149 decimals to write out, so nothing is
  // rounded here. The longest result, a sign, 39 digits, the point and 149 decimals, is 190
  // characters and fits the buffer. For 0.1 the text is 0.100000001490116119384765625.
  char buf[256];
  std::snprintf(buf, sizeof buf, "%.149f", static_cast<double>(f));
  std::string s = buf;
  // Zeros are stripped only behind a point; without this test the zeros of a whole number such as
  // 100 would go as well.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// The instructions after which control never reaches the next one.
bool endsFlow(InstructionId h) {
  // Flow::BRANCH is left out on purpose: a branch that is not taken goes on to the next
  // instruction, so checkFlow must follow both ways.
  Flow f = instructions[h].flow;
  return f == Flow::JUMP || f == Flow::RET || f == Flow::STOP;
}

// A name made local to one macro expansion: `loop` in expansion 3 is
// `loop@3`, which no name of the text can be.
constexpr char kLocalMark = '@';
// Removes the expansion number for messages: `loop@3` is shown as `loop`. A name without the mark
// comes back whole, since find() then gives npos and substr() takes everything.
std::string_view shownName(std::string_view name) {
  return name.substr(0, name.find(kLocalMark));
}

// Positions are copied freely and refer to sources and expansions by index, so those lists may
// grow but must not lose or reorder entries. A line from a macro body has the source and line of
// the definition, while `expansion` leads to the invocation. lineStart lets lineAt() cut the line
// out of its source again when a message is made.
struct Position {
  uint64_t seq = 0;        // the line, in reading order
  size_t lineStart = 0;    // its first byte in its source
  int32_t source = 0;      // index into sources_
  int32_t line = 1;        // 1-based, in its source
  int32_t expansion = -1;  // the macro expansion that gave the line, or -1
  int32_t column = 1;      // 1-based byte
  int32_t width = 1;       // bytes to underline in messages
};

// `kind` says which of the fields below holds the value. ERROR is the state before parseOperand
// succeeds, and encodeInstruction drops an instruction that has such an operand.
struct Operand {
  enum Kind { ERROR, VARIABLE, NAME, LITERAL } kind = ERROR;
  Position pos;
  int64_t var = 0;               // VARIABLE
  // Already passed through labelName(), so a name local to an expansion carries its mark here.
  // Messages must use shownName() on it.
  std::string name;              // NAME
  std::vector<LitNode> literal;  // LITERAL
};

// One entry per instruction line, kept even when the line is wrong: label numbers are counted from
// the size of the routine's code, and a dropped line would shift the labels that follow.
struct Instr {
  Position pos;
  std::string mnemonic;
  int handler = -1;  // -1: unknown (already reported, or reported at the end)
  std::vector<Operand> ops;
};

struct Label {
  // A label after the last instruction gets the number of instructions plus 1. That is allowed,
  // and checkJump warns when something jumps there.
  int32_t index;  // 1-based instruction number
  Position pos;
  // Set by encodeInstruction when an operand names the label, and read by finish() for its
  // warning, so encoding must come first.
  bool used = false;
};

// The first of these in routines_ is routine 0 and exists from the start, declared or not. A
// routine given by name alone has number -1 until assignRoutineNumbers() runs, so its number must
// not be used while lines are still being read.
struct RoutineText {
  std::string name;
  int64_t number = -1;
  bool explicitNumber = false;
  bool declared = false;
  bool discard = false;  // a duplicate declaration: parsed, never written
  Position pos;
  std::vector<Instr> code;
  std::map<std::string, Label, std::less<>> labels;
};

struct VarName {
  int64_t number;
  Position pos;
};

// The value was resolved when the constant was defined, so it holds nodes and no names; a use
// copies the nodes.
struct Constant {
  std::vector<LitNode> value;
  Position pos;
};

// A text the assembler reads: the one assembled, or an included file.
struct Source {
  std::string name;  // in messages and the debug section
  // A view, not a copy. Source 0 looks at the text passed to read(), an included file at its
  // string in texts_, and both must outlive everything that cuts lines from them, the making of
  // messages included.
  std::string_view text;
  std::string folder;     // what its includes are relative to; "" the current one
  FileIdentity identity;  // to find include cycles
  bool included = false;
  Position includedFrom;  // the .include line, when included
};

// A line of a macro body as it stands in its source, unparsed. Keeping the place of the definition
// lets an error in the body point at the body and not at the invocation.
struct BodyLine {
  int32_t source;
  int32_t line;
  size_t lineStart;
  std::string_view text;
};

struct Macro {
  std::string name;
  Position pos;
  std::vector<std::string> params;
  std::vector<BodyLine> body;
  std::set<std::string, std::less<>> locals;  // the labels its body defines
  bool discard = false;                       // a second definition: recorded, never used
};

// Entries stay after the expansion's lines have been read, because positions, frames and local
// label names refer to them by index up to the last message.
struct Expansion {
  int32_t macro;
  Position at;                // the invocation's macro name
  // Exactly one per parameter of the macro: invokeMacro refuses any other count, and macroArgument
  // indexes by parameter number without a check.
  std::vector<Operand> args;  // parsed where the invocation stands
};

// A source of lines: a text (source >= 0) or a macro expansion.
struct Frame {
  int32_t source = -1;
  // For a text this runs to one past its size, which is how read() knows that the last line has
  // been given.
  size_t next = 0;  // the next byte of the text, or the next body line
  int32_t line = 0;
  int32_t expansion = -1;
};

// Stored in the order found, which mixes reading and the passes after it; diagnostics() sorts by
// position.
struct Report {
  Position at;
  Diagnostic::Severity severity;
  std::string message;
};

// What a jump or call names, for the checks of control flow.
struct Target {
  // NONE is what an instruction without a jump or call target leaves in finish()'s table, and what
  // checkFlow sees for it.
  enum Kind { NONE, VARIABLE, NUMBER, SEQUENCE } kind = NONE;
  int64_t value = 0;
};

// Used once, in order: read() takes in all lines, finish() resolves and encodes them, then
// diagnostics() gives the messages and debugSection() the places. The last two depend on finish(),
// which adds reports of its own and gives numbers to routines that have none. literalAt() is a
// separate use that needs none of the others.
class Assembler {
 public:
  Assembler(std::string_view file, std::string_view path) {
    // Routine 0 is made before any line is read, so that instructions ahead of the first .routine
    // have somewhere to go. Its `declared` stays false, which lets parseRoutine tell those
    // instructions from a real `.routine main`.
    routines_.emplace_back();
    routines_[0].number = 0;
    routines_[0].explicitNumber = true;
    Source main;
    main.name = file;
    main.folder = folderOf(std::string(path));
    main.identity = identityOf(std::string(path));
    sources_.push_back(std::move(main));
  }

  void read(std::string_view text);
  // One literal at the start of text alone (parseLiteral below).
  bool literalAt(std::string_view text, std::vector<LitNode>& out, size_t& used) {
    // No frame is opened and the line has no expansion, so there are no constants or parameters to
    // find, and a name in the text is an error. Text after the literal is not looked at; `used`
    // tells the caller where it starts.
    sources_[0].text = text;
    s_ = text;
    i_ = 0;
    line_ = Position{};
    if (!parseLiteral(out)) return false;
    used = i_;
    return true;
  }
  std::vector<uint8_t> finish();
  // The debug section of the program finish() gave.
  std::vector<uint8_t> debugSection() const;
  std::vector<Diagnostic> diagnostics() const;

 private:
  // ---- diagnostics
  void report(Position p, Diagnostic::Severity s, std::string msg) {
    reports_.push_back(Report{p, s, std::move(msg)});
  }
  void error(Position p, std::string msg) { report(p, Diagnostic::ERROR, std::move(msg)); }
  void warning(Position p, std::string msg) { report(p, Diagnostic::WARNING, std::move(msg)); }
  void errorHere(std::string msg) { error(here(), std::move(msg)); }
  Diagnostic toDiagnostic(Position p, Diagnostic::Severity s, const std::string& msg) const;
  std::string_view lineAt(const Position& p) const;
  // "line 12" for a place in the same file as `from`, else "lib.tasm:12".
  std::string placeWord(const Position& p, const Position& from) const {
    if (p.source == from.source) return "line " + std::to_string(p.line);
    return sources_[static_cast<size_t>(p.source)].name + ":" + std::to_string(p.line);
  }
  // Adds what includes, macros and constants give; false, with the one
  // error, once the bound is passed (reading then stops).
  bool charge(size_t units);

  // ---- cursor over one line
  Position here() const { return at(i_); }
  Position at(size_t i, size_t width = 1) const {
    Position p = line_;
    constexpr size_t kMax = INT32_MAX - 1;  // columns and widths are kept in 32 bits
    // The index is cut to INT32_MAX - 1 before 1 is added, so the column reaches INT32_MAX at most
    // and can't overflow on a huge line. A width of 0, from an empty token at the end of a line,
    // becomes 1 so that there is something to underline.
    p.column = static_cast<int32_t>(std::min(i, kMax)) + 1;
    p.width = static_cast<int32_t>(std::clamp<size_t>(width, 1, kMax));
    return p;
  }
  // Covers what was read since `from`, so it must be taken after the token is read and before the
  // cursor moves over spaces.
  Position span(size_t from) const { return at(from, i_ - from); }
  bool more() const { return i_ < s_.size(); }
  // Past the end this is '\0', which lets the parsers look ahead without bounds tests. A NUL byte
  // in the text gives the same result, so where the difference counts, as in strings and escapes,
  // more() has to be asked.
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // A ';' starts a comment, so it ends the line for the parsers. Strings and character literals
  // use more() instead, since a ';' inside them is an ordinary byte.
  bool atEnd() const { return i_ >= s_.size() || s_[i_] == ';'; }
  void skipSpace() {
    // '\r' counts as space, so lines that end in CR LF parse like those that end in LF.
    while (more() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\f' || s_[i_] == '\v'))
      ++i_;
  }
  std::string_view readIdent() {
    size_t b = i_;
    while (more() && isIdentChar(s_[i_])) ++i_;
    return s_.substr(b, i_ - b);
  }
  // The rest of a malformed token, for messages: a word, with any bytes
  // outside ASCII in it.
  std::string_view tokenFrom(size_t b) const {
    auto inToken = [](char c) {
      return isIdentChar(c) || c == '+' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
    };
    // Starts from what the cursor has already passed and takes at least one byte. With `12ab` read
    // as far as `12`, the token is all of `12ab`; for a stray `)` it is that one byte; at the end
    // of the line it is empty.
    size_t e = std::max(b + 1, i_);
    if (b < s_.size() && static_cast<unsigned char>(s_[b]) >= 0x80)
      while (e < s_.size() && inToken(s_[e])) ++e;
    while (e < s_.size() && (isIdentChar(s_[e]) || s_[e] == '+' || s_[e] == '-')) ++e;
    return s_.substr(b, std::min(e, s_.size()) - b);
  }
  Position tokenAt(size_t b) const { return at(b, tokenFrom(b).size()); }

  // ---- lines
  void parseLine();
  void recordLine();
  void parseDirective();
  void parseVar();
  void parseRoutine(Position pos);
  void parseConst();
  void parseInclude();
  void parseMacro();
  void endMacro();
  void invokeMacro(int32_t macro, Position pos);
  void parseInstruction(std::string_view mnemonic, Position pos);
  void declareLabel(std::string_view name, Position pos);
  bool checkName(std::string_view name, Position pos, const char* what);
  // The name after a directive (".var NAME"), checked as a name.
  bool directiveName(const char* what, const char* directive, std::string_view& name, Position& pos);
  bool parseUnsigned(int64_t& v, const char* what);
  bool expectLineEnd();

  // ---- operands and literals
  bool parseOperand(Operand& op);
  // The comma-separated operands to the end of the line ("operands" or
  // "arguments" in messages).
  bool parseOperands(std::vector<Operand>& ops, const char* what);
  bool parseVariable(std::string_view id, Position pos, int64_t& number);
  bool parseLiteral(std::vector<LitNode>& out);
  bool parseScalar(std::vector<LitNode>& out);
  bool parseNumber(std::vector<LitNode>& out, size_t start, bool negative);
  bool parseString(std::vector<LitNode>& out);
  bool parseChar(std::vector<LitNode>& out);
  bool parseEscape(uint8_t& byte);
  bool parseAtomBits(std::vector<LitNode>& out, size_t start);
  // The argument a macro parameter of the current line's expansion names.
  const Operand* macroArgument(std::string_view id) const;
  // A label name as the current line means it: local to its expansion when
  // the macro's body defines it.
  std::string labelName(std::string_view id) const;

  // ---- second pass
  void assignRoutineNumbers();
  void checkNames();
  void checkVariable(int64_t n, Position pos);
  void reportUnknownInstructions();
  bool encodeInstruction(RoutineText& r, const Instr& in, std::vector<uint8_t>& out, Target& target);
  void checkJump(const RoutineText& r, const Operand& op, const Target& t, const Label* label);
  void checkCall(const Operand& op, const Target& t);
  void checkFlow(const RoutineText& r, const std::vector<Target>& targets);
  std::string unknownName(const RoutineText& r, const Operand& op, OperandRole role) const;
  // The routine (other than any being written) that defines a label, or null.
  const RoutineText* labelOwner(const std::string& label) const {
    // A walk over the routines, which is fine because encodeInstruction asks this only when a name
    // has already failed to resolve and a better message is wanted.
    for (const RoutineText& o : routines_)
      if (!o.discard && o.labels.count(label)) return &o;
    return nullptr;
  }
  bool routineNamed(const std::string& name) const {
    // Routine 0 answers to `main` even when it was declared under another name, as in `.routine
    // start 0`.
    if (name == "main") return true;
    for (const RoutineText& o : routines_)
      if (!o.discard && o.name == name) return true;
    return false;
  }
  // "routine 'show'", "routine 'main'", "routine 3".
  static std::string routineWord(const RoutineText& r) {
    if (!r.name.empty()) return "routine '" + r.name + "'";
    return r.number == 0 ? "routine 'main'" : "routine " + std::to_string(r.number);
  }
  static std::string folderOf(const std::string& path) {
    // `a/b.tasm` gives `a`, `/b.tasm` gives `/`, and a bare file name gives the empty string,
    // which parseInclude takes as no folder to put in front.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  std::vector<Report> reports_;
  // Once set, charge() fails without a further message, so the bound is reported once however many
  // parsers are still unwinding.
  bool stopped_ = false;
  // Grows and is not given back when a frame ends: the bound is on the whole run, not on what is
  // open at one moment.
  size_t added_ = 0;

  // The line being read and the cursor in it.
  std::string_view s_;
  size_t i_ = 0;
  Position line_;
  // Counts lines from all frames together, so a line inside an include or expansion sorts between
  // the line that opened it and the one after.
  uint64_t lines_ = 0;

  std::vector<Source> sources_;
  // Each text sits behind a pointer so that its bytes stay put when the vector grows. A short
  // std::string may keep its bytes inside itself, and moving it would leave the views in Source
  // and BodyLine dangling.
  std::vector<std::unique_ptr<std::string>> texts_;  // the included files' bytes
  std::vector<Frame> frames_;
  std::vector<Macro> macros_;
  // Filled by endMacro, so a macro can be invoked only after its .endm. std::less<> here and in
  // the other maps allows lookups by string_view without building a string.
  std::map<std::string, int32_t, std::less<>> macroNames_;
  std::vector<Expansion> expansions_;
  int32_t recording_ = -1;  // the macro whose body is being read
  std::map<std::string, Constant, std::less<>> constants_;
  bool inConstant_ = false;  // parsing a .const value
  // Words that were neither a mnemonic nor a known macro when read. They wait for the end, when a
  // macro defined further down can be named in the message.
  std::vector<std::pair<std::string, Position>> unknown_;

  std::vector<RoutineText> routines_;
  // An index and not a pointer, because routines_ grows while lines are read.
  size_t cur_ = 0;
  // -1 means that no .vars was given. `.vars 0` is a real declaration that allows no variables, so
  // 0 can't stand for its absence.
  int64_t declaredVars_ = -1;
  Position varsPos_;
  // Becomes the program's variable count when there is no .vars. It takes in .var numbers as well
  // as operands, so a named variable has its place even when nothing uses it.
  int64_t maxVar_ = 0;
  std::map<std::string, VarName, std::less<>> varNames_;
  // Each .var number with the place where it is written, checked in finish() because .vars may
  // come later in the text.
  std::vector<std::pair<int64_t, Position>> varDecls_;
};

// ---------------------------------------------------------------------------
// Reading lines

void Assembler::read(std::string_view text) {
  sources_[0].text = text;
  frames_.push_back(Frame{0, 0, 0, -1});
  // No frame opens while a body is recorded: the frame that ends is the one
  // that holds the .macro line.
  auto pop = [&] {
    // A macro must end in the file it starts in. The body is closed here so that its lines are not
    // taken from the file below, and the macro stays usable, which spares the text an error at
    // each invocation.
    if (recording_ >= 0) {
      const Macro& m = macros_[static_cast<size_t>(recording_)];
      error(m.pos, "macro '" + m.name + "' has no .endm before the end of its file");
      endMacro();
    }
    frames_.pop_back();
  };
  while (!frames_.empty()) {
    Frame& f = frames_.back();
    Position p;
    if (f.source >= 0) {
      std::string_view t = sources_[static_cast<size_t>(f.source)].text;
      // The last line leaves `next` at size + 1, so an empty text still gives one empty line.
      // `a\n` gives two: `a` with next = 2, then, as 2 is not above the size 2, an empty line with
      // next = 3, which ends the frame.
      if (f.next > t.size()) {
        pop();
        continue;
      }
      size_t e = t.find('\n', f.next);
      if (e == std::string_view::npos) e = t.size();
      s_ = t.substr(f.next, e - f.next);
      // Tested before the increment, which would overflow. line_ still holds the previous line, so
      // the message lands on the last line that has a number.
      if (f.line == INT32_MAX) {  // lines are numbered in 32 bits, as the debug section keeps them
        error(line_, "the text has more than " + std::to_string(INT32_MAX) + " lines; assembling stops here");
        stopped_ = true;
        break;
      }
      p.source = f.source;
      p.line = ++f.line;
      p.lineStart = f.next;
      f.next = e + 1;
    } else {
      // An expansion replays the recorded body. Nothing is replaced in the text: parameters are
      // looked up as names when operands are parsed, with the expansion number set in the position
      // below.
      const Expansion& x = expansions_[static_cast<size_t>(f.expansion)];
      const Macro& m = macros_[static_cast<size_t>(x.macro)];
      if (f.next >= m.body.size()) {
        pop();
        continue;
      }
      const BodyLine& b = m.body[f.next++];
      s_ = b.text;
      p.source = b.source;
      p.line = b.line;
      p.lineStart = b.lineStart;
      p.expansion = f.expansion;
    }
    p.seq = lines_++;
    // Set before charge(), whose error is placed at the current line. From here on `f` must not be
    // used, because parsing the line may push a frame or clear the stack.
    line_ = p;
    i_ = 0;
    // The lines of the main text are free, so a long program is not limited by this; those that an
    // include or an expansion gives are charged, even while they are only recorded into a macro
    // body.
    if ((p.source != 0 || p.expansion >= 0) && !charge(s_.size() + kLineCost)) break;
    if (recording_ >= 0)
      recordLine();
    else
      parseLine();
  }
}

bool Assembler::charge(size_t units) {
  if (stopped_) return false;
  added_ += units;
  if (added_ <= kMaxAdded) return true;
  stopped_ = true;
  // An empty stack ends the loop in read(), wherever in the parsing of a line the bound was
  // passed. An open macro body is then left open, and finish() closes it.
  frames_.clear();
  errorHere("includes, macros and constants add more than " + std::to_string(kMaxAdded >> 20) +
            " MiB to the text; assembling stops here");
  return false;
}

// Allows spaces and a comment. Directives call this before they store anything, so that a line
// with junk at its end has no half effect.
bool Assembler::expectLineEnd() {
  skipSpace();
  if (atEnd()) return true;
  error(tokenAt(i_), "unexpected " + quoted(tokenFrom(i_)) + " at the end of the line");
  return false;
}

void Assembler::parseLine() {
  skipSpace();
  // A '#' makes a comment only as the first thing on a line; after anything else it is an
  // unexpected character. Lines that are empty or hold just a ';' comment end here too.
  if (atEnd() || peek() == '#') return;
  if (peek() == '.') return parseDirective();
  if (!isIdentStart(peek())) {
    error(tokenAt(i_), "expected an instruction, a label or a directive, found " + quoted(tokenFrom(i_)));
    return;
  }
  size_t b = i_;
  std::string_view id = readIdent();
  Position pos = span(b);
  skipSpace();
  // A label may stand alone or before an instruction, as in `loop: jmp loop`. One label is read
  // per line; a second one would be taken for the instruction's name.
  if (peek() == ':') {
    ++i_;
    declareLabel(id, pos);
    skipSpace();
    if (atEnd()) return;
    if (!isIdentStart(peek())) {
      error(tokenAt(i_), "expected an instruction after the label, found " + quoted(tokenFrom(i_)));
      return;
    }
    b = i_;
    id = readIdent();
    pos = span(b);
  }
  // Looking for macros first hides no instruction, because parseMacro refuses a macro with an
  // instruction's name.
  if (auto m = macroNames_.find(id); m != macroNames_.end()) return invokeMacro(m->second, pos);
  parseInstruction(id, pos);
}

bool Assembler::checkName(std::string_view name, Position pos, const char* what) {
  // Operands spelled like this are read as variables or literals before names are looked up, so
  // something with such a name could be defined but not reached.
  if (looksLikeVariable(name) || isReservedWord(name)) {
    error(pos, quoted(name) + " can't be a " + what + " name");
    return false;
  }
  // The limit is that of the debug section, where names are stored, and is applied to parameter,
  // macro and constant names as well. It counts bytes.
  if (name.size() > kDebugMaxName) {
    error(pos, std::string(what) + " name " + quoted(name) + " is longer than " +
                   std::to_string(kDebugMaxName) + " bytes");
    return false;
  }
  return true;
}

// Both the definition and the uses of a label go through here, so they agree on the name. An
// argument was parsed on the invocation's line and keeps its meaning there: a caller's `loop`
// passed to a macro that has its own `loop` still means the caller's.
std::string Assembler::labelName(std::string_view id) const {
  if (line_.expansion >= 0) {
    const Macro& m = macros_[static_cast<size_t>(expansions_[static_cast<size_t>(line_.expansion)].macro)];
    if (m.locals.count(id)) return std::string(id) + kLocalMark + std::to_string(line_.expansion);
  }
  return std::string(id);
}

void Assembler::declareLabel(std::string_view id, Position pos) {
  if (!checkName(id, pos, "label")) return;
  std::string name = labelName(id);
  RoutineText& r = routines_[cur_];
  auto it = r.labels.find(name);
  if (it != r.labels.end()) {
    error(pos,
          "duplicate label " + quoted(id) + " (first defined at " + placeWord(it->second.pos, pos) + ")");
    return;
  }
  // The label stands for the instruction that comes next: it is number 1 with no code yet and 4
  // after three instructions. Several labels may share a number.
  r.labels.emplace(std::move(name), Label{static_cast<int32_t>(r.code.size() + 1), pos});
}

bool Assembler::parseUnsigned(int64_t& v, const char* what) {
  skipSpace();
  size_t b = i_;
  if (!isDigit(peek())) {
    errorHere(std::string("expected ") + what);
    return false;
  }
  v = 0;
  while (isDigit(peek())) {
    // Stops at kMaxNumber + 1, so 99999999999 ends as 2147483648 and fails the size test below.
    // All digits are still read, so the message can quote the whole number.
    v = std::min<int64_t>(v * 10 + (peek() - '0'), int64_t{kMaxNumber} + 1);
    ++i_;
  }
  if (isIdentChar(peek())) {
    error(tokenAt(b), "malformed number " + quoted(tokenFrom(b)));
    return false;
  }
  if (v > kMaxNumber) {
    error(span(b), std::string(what) + " " + std::string(s_.substr(b, i_ - b)) + " is too large");
    return false;
  }
  return true;
}

void Assembler::parseDirective() {
  size_t b = i_;
  ++i_;
  std::string_view word = readIdent();
  Position pos = span(b);
  // Directives are matched in any case, so `.VAR` works; the message for an unknown one quotes the
  // word as written.
  std::string d = lower(word);
  if (d == "vars") {
    int64_t n;
    if (!parseUnsigned(n, "a variable count") || !expectLineEnd()) return;
    // The first count stays in force. It is kept apart from maxVar_, because the variables are
    // checked against it only after the last line.
    if (declaredVars_ >= 0) {
      error(pos, ".vars is already given at " + placeWord(varsPos_, pos));
      return;
    }
    declaredVars_ = n;
    varsPos_ = pos;
  } else if (d == "var") {
    parseVar();
  } else if (d == "routine") {
    parseRoutine(pos);
  } else if (d == "const") {
    parseConst();
  } else if (d == "include") {
    parseInclude();
  } else if (d == "macro") {
    parseMacro();
  } else if (d == "endm") {
    // Reached only outside a macro, since recordLine() handles the .endm that closes a body.
    error(pos, ".endm without a .macro");
  } else {
    static const std::vector<std::string> directives = [] {
      std::vector<std::string> v;  // all but .endm, which only ends a macro
      for (const char* name : kDirectives)
        if (std::strcmp(name, "endm") != 0) v.emplace_back(name);
      return v;
    }();
    std::string near = nearestName(d, directives);
    error(pos, "unknown directive " + quoted("." + std::string(word)) +
                   (near.empty() ? " (expected .routine, .vars, .var, .const, .include or .macro)"
                                 : "; did you mean '." + near + "'?"));
  }
}

// The name given back is a view into the current line, so callers copy it before storing it.
// Nothing is stored here, and a false result means that the error is already reported.
bool Assembler::directiveName(const char* what, const char* directive, std::string_view& name,
                              Position& pos) {
  skipSpace();
  if (!isIdentStart(peek())) {
    errorHere(std::string("expected a ") + what + " name after ." + directive);
    return false;
  }
  size_t b = i_;
  name = readIdent();
  pos = span(b);
  return checkName(name, pos, what);
}

void Assembler::parseVar() {
  std::string_view name;
  Position npos;
  if (!directiveName("variable", "var", name, npos)) return;
  skipSpace();
  Position vpos = here();
  int64_t n;
  // The number may be written as `v3` or as `3`. Each way refuses 0 itself: parseVariable does it
  // for the first, the test further down for the second.
  if (peek() == 'v' || peek() == 'V') {
    size_t vb = i_;
    std::string_view id = readIdent();
    vpos = span(vb);
    if (!looksLikeVariable(id)) return error(vpos, "expected a variable number after the name");
    if (!parseVariable(id, vpos, n)) return;
  } else {
    size_t vb = i_;
    if (!parseUnsigned(n, "a variable number")) return;
    vpos = span(vb);
    if (n == 0) return error(vpos, "variable 0 does not exist: variables are numbered from 1");
  }
  if (!expectLineEnd()) return;
  // A name can be given once, but nothing stops two names from sharing a number. The name's own
  // place is kept for messages about the name, the number's place for the check against .vars.
  auto it = varNames_.find(name);
  if (it != varNames_.end())
    return error(npos,
                 "variable name " + quoted(name) + " is already given at " + placeWord(it->second.pos, npos));
  varNames_.emplace(std::string(name), VarName{n, npos});
  varDecls_.push_back({n, vpos});
  maxVar_ = std::max(maxVar_, n);
}

// Takes `.routine NAME`, `.routine NAME NUMBER` and `.routine NUMBER`. A number of -1 after
// parsing means that none was given, so one is assigned in finish().
void Assembler::parseRoutine(Position pos) {
  skipSpace();
  std::string name;
  int64_t number = -1;
  Position npos = here();
  if (isIdentStart(peek())) {
    size_t b = i_;
    name = readIdent();
    npos = span(b);
    if (!checkName(name, npos, "routine")) return;
    skipSpace();
    if (!atEnd() && !parseUnsigned(number, "a routine number")) return;
  } else if (!parseUnsigned(number, "a routine number or name")) {
    return;
  }
  if (!expectLineEnd()) return;
  // `main` is turned into number 0 here, so `.routine main` and `.routine 0` take the same path
  // below, and no later entry can hold the name `main`.
  if (name == "main") {
    if (number > 0) return error(npos, "routine 'main' is routine 0, not " + std::to_string(number));
    number = 0;
  }
  if (number == 0) {
    RoutineText& r0 = routines_[0];
    if (r0.declared) {
      error(pos, "routine 0 is already declared at " + placeWord(r0.pos, pos));
    } else if (!r0.code.empty() || !r0.labels.empty()) {
      error(pos, "routine 0 is already given by the instructions before the first .routine");
    } else {
      r0.declared = true;
      r0.pos = pos;
      // For `main` the name is left empty; routineWord() and debugSection() supply the word for an
      // unnamed routine 0.
      if (name != "main") r0.name = name;
      cur_ = 0;
      return;
    }
    // Keep parsing the body, into a routine that is never written.
    routines_.emplace_back();
    // Without a place of its own, the body of the duplicate would be added to the routine before
    // it and cause false errors there, such as duplicate labels.
    routines_.back().discard = true;
    cur_ = routines_.size() - 1;
    return;
  }
  RoutineText r;
  r.name = name;
  r.number = number;
  r.explicitNumber = number >= 0;
  r.declared = true;
  r.pos = pos;
  for (const RoutineText& o : routines_) {
    // Skips routine 0 when it has no .routine line, as it then has neither a name nor a place to
    // report, and duplicates, so that a third declaration is compared with the first.
    if (o.discard || !o.declared) continue;
    if (r.explicitNumber && o.explicitNumber && o.number == number) {
      error(pos, "routine " + std::to_string(number) + " is already declared at " + placeWord(o.pos, pos));
      r.discard = true;
      break;
    }
    if (!name.empty() && o.name == name) {
      error(npos, "routine '" + name + "' is already declared at " + placeWord(o.pos, npos));
      r.discard = true;
      break;
    }
  }
  // Added even when it is a duplicate, so the lines that follow are parsed and encoded for their
  // errors while their bytes are left out.
  routines_.push_back(std::move(r));
  cur_ = routines_.size() - 1;
}

// .const NAME LITERAL: the name stands for the literal wherever a literal
// may stand, from here on.
void Assembler::parseConst() {
  std::string_view name;
  Position npos;
  if (!directiveName("constant", "const", name, npos)) return;
  skipSpace();
  if (atEnd()) return errorHere("expected the constant's value (a literal) after its name");
  std::vector<LitNode> value;
  // Affects just the wording of the error when the value holds an unknown name.
  inConstant_ = true;
  bool ok = parseLiteral(value);
  inConstant_ = false;
  if (!ok || !expectLineEnd()) return;
  // The value is fixed here, so it may use constants already defined: after `.const A 1`, `.const
  // B {A, 2}` stores a sequence of 2 with the integers 1 and 2. The first definition of a name
  // stays when a second one is refused.
  auto it = constants_.find(name);
  if (it != constants_.end())
    return error(npos,
                 "constant " + quoted(name) + " is already defined at " + placeWord(it->second.pos, npos));
  constants_.emplace(std::string(name), Constant{std::move(value), npos});
}

// .include "FILE": the file's lines, read here, as if written in place.
void Assembler::parseInclude() {
  skipSpace();
  size_t b = i_;
  if (peek() != '"') return errorHere("expected a file name in double quotes after .include");
  std::vector<LitNode> nodes;
  if (!parseString(nodes)) return;
  Position ppos = span(b);
  if (!expectLineEnd()) return;
  std::string path;
  // Node 0 is the sequence with the length and the bytes follow it, so the copy starts at 1. The
  // name was read as a string literal, so escapes work in it.
  for (size_t k = 1; k < nodes.size(); ++k) path += static_cast<char>(nodes[k].value);
  if (path.empty()) return error(ppos, "the file name is empty");
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return error(ppos, "the file name holds a control character");
  // For an .include inside a macro body this is the file that defines the macro, not the one that
  // invokes it, so the path means the same wherever the macro is used.
  const Source& from = sources_[static_cast<size_t>(line_.source)];
  std::string full = path[0] == '/' || from.folder.empty() ? path
                     : from.folder.back() == '/'           ? from.folder + path
                                                           : from.folder + "/" + path;
  if (full.size() > kDebugMaxFile)
    return error(ppos, "the file name is longer than " + std::to_string(kDebugMaxFile) + " bytes");
  if (frames_.size() >= kMaxNesting)
    return error(ppos,
                 "includes and macro expansions nest more than " + std::to_string(kMaxNesting) + " deep");
  FileIdentity id = identityOf(full);
  // Only the files open now are compared, so including one file twice in a row is allowed. The
  // message lists the chain from the file's first opening, for example `a.tasm -> b.tasm ->
  // a.tasm`; expansions in between are passed over because they have no file.
  for (size_t k = 0; k < frames_.size(); ++k) {
    const Frame& f = frames_[k];
    if (f.source < 0 || !(sources_[static_cast<size_t>(f.source)].identity == id)) continue;
    std::string chain;
    for (size_t j = k; j < frames_.size(); ++j)
      if (frames_[j].source >= 0) chain += sources_[static_cast<size_t>(frames_[j].source)].name + " -> ";
    return error(ppos, "include cycle: " + chain + full);
  }
  std::string text;
  std::string reason;
  // The file may be no larger than what is left of the bound. The min() keeps the subtraction from
  // wrapping round to a huge size when the bound is already passed.
  if (!readSourceFile(full, kMaxAdded - std::min(added_, kMaxAdded), text, id, reason))
    return error(ppos, "can't include " + quoted(full) + ": " + reason);
  // The text goes into its final place before a view of it is taken below; a view of the local
  // string could be left dangling by the move.
  texts_.push_back(std::make_unique<std::string>(std::move(text)));
  Source s;
  s.name = full;
  s.text = *texts_.back();
  s.folder = folderOf(full);
  s.identity = id;
  s.included = true;
  s.includedFrom = ppos;
  sources_.push_back(std::move(s));
  // Reading goes on with the included file's first line and returns to the line after the .include
  // when that frame ends, since the frame below has already moved past it.
  frames_.push_back(Frame{static_cast<int32_t>(sources_.size() - 1), 0, 0, -1});
}

// .macro NAME [PARAM, ...]: the lines up to .endm are its body.
void Assembler::parseMacro() {
  std::string_view name;
  Position npos;
  skipSpace();
  if (!isIdentStart(peek())) return errorHere("expected a macro name after .macro");
  bool ok = directiveName("macro", "macro", name, npos);
  Macro m;
  m.name = name;
  m.pos = npos;
  // parseLine looks for macros before instructions, so a macro named like an instruction would
  // silently replace it from there on.
  if (ok && findMnemonic(name) >= 0) {
    error(npos, quoted(name) + " is an instruction; a macro needs a name of its own");
    ok = false;
  }
  skipSpace();
  while (ok && !atEnd()) {
    size_t pb = i_;
    if (!isIdentStart(peek())) {
      error(tokenAt(i_), "expected a parameter name, found " + quoted(tokenFrom(i_)));
      ok = false;
      break;
    }
    std::string_view param = readIdent();
    Position ppos = span(pb);
    if (!checkName(param, ppos, "parameter")) {
      ok = false;
      break;
    }
    // With a repeated parameter, macroArgument would find the first of the two, and the second
    // argument would be unreachable.
    if (std::find(m.params.begin(), m.params.end(), param) != m.params.end()) {
      error(ppos, "parameter " + quoted(param) + " is given twice");
      ok = false;
      break;
    }
    m.params.emplace_back(param);
    skipSpace();
    if (atEnd()) break;
    if (peek() != ',') {
      error(tokenAt(i_), "expected ',' between parameters, found " + quoted(tokenFrom(i_)));
      ok = false;
      break;
    }
    ++i_;
    skipSpace();
  }
  if (ok) {
    if (auto it = macroNames_.find(name); it != macroNames_.end()) {
      error(npos, "macro '" + m.name + "' is already defined at " +
                      placeWord(macros_[static_cast<size_t>(it->second)].pos, npos));
      ok = false;
    }
  }
  // Recording starts even after a bad header. Otherwise the body would be assembled in place, with
  // its parameters as undefined names, and its .endm would be one more error.
  m.discard = !ok;  // its body is still read, to its .endm
  macros_.push_back(std::move(m));
  recording_ = static_cast<int32_t>(macros_.size() - 1);
}

// Body lines are kept as they are and parsed at each expansion, so errors in a macro that nothing
// invokes don't show. Just .endm and .macro are recognized here, in any case.
void Assembler::recordLine() {
  Macro& m = macros_[static_cast<size_t>(recording_)];
  skipSpace();
  if (peek() == '.') {
    size_t b = i_;
    ++i_;
    std::string d = lower(readIdent());
    if (d == "endm") {
      // Text after .endm is an error, but the macro ends all the same; otherwise the rest of the
      // file would be swallowed as its body.
      expectLineEnd();
      return endMacro();
    }
    if (d == "macro") {
      // The line is reported and left out of the body while recording continues, so the next .endm
      // closes the outer macro.
      error(span(b), "a macro can't be defined inside another (is an .endm missing before it?)");
      return;
    }
  }
  // The whole line is stored, leading spaces included, so that columns counted in an expansion
  // match the source.
  m.body.push_back(BodyLine{line_.source, line_.line, line_.lineStart, s_});
}

void Assembler::endMacro() {
  int32_t index = recording_;
  Macro& m = macros_[static_cast<size_t>(index)];
  // Cleared first, so read() goes back to parsing lines and finish() does not close the same macro
  // again.
  recording_ = -1;
  // Labels defined at the start of a body line are local to each expansion.
  for (const BodyLine& b : m.body) {
    size_t k = b.text.find_first_not_of(" \t\r\f\v");
    // Labels have to be known before the first expansion is parsed, since a jump forward in the
    // body may name one that is defined further down. The scan repeats parseLine's rule for a
    // label: `loop : ret` and `loop: ret` both give `loop`.
    if (k == std::string_view::npos || !isIdentStart(b.text[k])) continue;
    size_t e = k;
    while (e < b.text.size() && isIdentChar(b.text[e])) ++e;
    size_t c = b.text.find_first_not_of(" \t\r\f\v", e);
    if (c != std::string_view::npos && b.text[c] == ':') m.locals.emplace(b.text.substr(k, e - k));
  }
  if (!m.discard) macroNames_.emplace(m.name, index);
}

void Assembler::invokeMacro(int32_t macro, Position pos) {
  const Macro& m = macros_[static_cast<size_t>(macro)];
  std::vector<Operand> args;
  // The arguments are parsed in the setting of the invocation, so constants are replaced and local
  // labels are marked as this line means them, and a parameter of an enclosing macro passes on its
  // own argument.
  if (!parseOperands(args, "arguments")) return;
  if (args.size() != m.params.size()) {
    std::string form = m.name;
    for (size_t k = 0; k < m.params.size(); ++k) form += (k ? ", " : " ") + m.params[k];
    return error(pos, "macro '" + m.name + "' takes " + std::to_string(m.params.size()) + " argument" +
                          (m.params.size() == 1 ? "" : "s") + ", not " + std::to_string(args.size()) +
                          "; expected: " + form);
  }
  // charge() has emptied the stack by then, and a frame pushed now would start the reading again.
  if (stopped_) return;
  if (frames_.size() >= kMaxNesting)
    return error(pos, "includes and macro expansions nest more than " + std::to_string(kMaxNesting) +
                          " deep (does a macro expand itself?)");
  // `pos` may itself lie in an expansion, and following `at` from one entry to the next is how
  // messages and the debug section find the outermost invocation.
  expansions_.push_back(Expansion{macro, pos, std::move(args)});
  frames_.push_back(Frame{-1, 0, 0, static_cast<int32_t>(expansions_.size() - 1)});
}

// The pointer goes into expansions_, so it holds only until the next expansion is added; callers
// copy from it at once. Parameter names are compared exactly, case included.
const Operand* Assembler::macroArgument(std::string_view id) const {
  if (line_.expansion < 0) return nullptr;
  const Expansion& x = expansions_[static_cast<size_t>(line_.expansion)];
  const Macro& m = macros_[static_cast<size_t>(x.macro)];
  for (size_t k = 0; k < m.params.size(); ++k)
    if (m.params[k] == id) return &x.args[k];
  return nullptr;
}

void Assembler::parseInstruction(std::string_view mnemonic, Position pos) {
  Instr in;
  in.pos = pos;
  in.mnemonic = lower(mnemonic);
  in.handler = findMnemonic(mnemonic);
  if (in.handler < 0) unknown_.push_back({std::string(mnemonic), pos});  // reported when all macros are known
  // With handler -1 encodeInstruction skips the line. Otherwise the operands missing after the bad
  // one would give a second error about their count.
  if (!parseOperands(in.ops, "operands")) in.handler = -1;  // reported; do not pile row errors on top
  routines_[cur_].code.push_back(std::move(in));
}

bool Assembler::parseOperands(std::vector<Operand>& ops, const char* what) {
  skipSpace();
  // No operands at all is valid here; whether the instruction or macro wants some is for the
  // caller to check. After a comma an operand must follow, and parseOperand reports when none
  // does.
  if (atEnd()) return true;
  for (;;) {
    Operand op;
    if (!parseOperand(op)) return false;
    ops.push_back(std::move(op));
    skipSpace();
    if (atEnd()) return true;
    if (peek() != ',') {
      error(tokenAt(i_), std::string("expected ',' between ") + what + ", found " + quoted(tokenFrom(i_)));
      return false;
    }
    ++i_;
  }
}

// Expects a word that looksLikeVariable() accepts, so what follows the first letter is digits.
// Leading zeros are allowed: `v007` is variable 7.
bool Assembler::parseVariable(std::string_view id, Position pos, int64_t& number) {
  number = 0;
  for (size_t k = 1; k < id.size(); ++k)
    number = std::min<int64_t>(number * 10 + (id[k] - '0'), int64_t{kMaxNumber} + 1);
  if (number == 0) {
    error(pos, "variable 0 does not exist: variables are numbered from 1");
    return false;
  }
  if (number > kMaxNumber) {
    error(pos, "variable number " + std::string(id.substr(1)) + " is too large");
    return false;
  }
  return true;
}

bool Assembler::parseOperand(Operand& op) {
  skipSpace();
  size_t b = i_;
  op.pos = here();
  if (isIdentStart(peek())) {
    std::string_view id = readIdent();
    op.pos = span(b);
    // `atom` is special only with a ':' right behind it; elsewhere it can be a name like any
    // other.
    bool literal = isReservedWord(id) || (id == "atom" && peek() == ':');
    if (!literal) {
      // This order settles what a word means: variable spelling, then macro parameter, then
      // constant, then a name for the second pass. A parameter therefore hides a constant of the
      // same name inside its macro.
      if (looksLikeVariable(id)) {
        if (!parseVariable(id, op.pos, op.var)) return false;
        op.kind = Operand::VARIABLE;
      } else if (const Operand* a = macroArgument(id)) {
        // The extra 1 gives an argument without literal nodes, such as a variable, a cost too.
        if (!charge(a->literal.size() + 1)) return false;
        op = *a;  // with the argument's own place, where its text is
      } else if (auto c = constants_.find(id); c != constants_.end()) {
        if (!charge(c->second.value.size())) return false;
        op.kind = Operand::LITERAL;
        op.literal = c->second.value;
      } else {
        op.kind = Operand::NAME;
        // Whether this is a .var name, a label or a routine depends on the instruction's role for
        // the slot, and the definition may come later, so encodeInstruction decides.
        op.name = labelName(id);
      }
      return true;
    }
    // `inf`, `nan` and `atom:` belong to parseLiteral, which has to see the word from its start.
    i_ = b;
  }
  if (atEnd() || peek() == ',') {
    errorHere("expected an operand");
    return false;
  }
  if (!parseLiteral(op.literal)) return false;
  op.pos = span(b);
  op.kind = Operand::LITERAL;
  return true;
}

// A literal, sequences nested to any depth: the nodes are kept in prefix
// order and the open sequences on an explicit stack.
bool Assembler::parseLiteral(std::vector<LitNode>& out) {
  // Indexes are stored because `out` moves as it grows. For `{1, {2}}` the nodes become SEQ 2, INT
  // 1, SEQ 1, INT 2: each SEQ holds the count of its direct elements, which follow it in order.
  std::vector<size_t> open;  // node index of each open sequence
  std::vector<Position> openPos;
  for (;;) {
    // A value is expected here.
    skipSpace();
    if (peek() == '{') {
      Position p = here();
      ++i_;
      // An element is counted in its parent when it starts, for a nested sequence here and for
      // other values further down. The parent must be counted before the new node is pushed and
      // becomes the innermost one.
      if (!open.empty()) ++out[open.back()].value;
      out.push_back(LitNode{LitNode::SEQ, 0});
      skipSpace();
      // `{}` is complete at once and does not go on the stack. Because this is the only place
      // where an empty sequence is accepted, the trailing comma in `{1,}` is an error: a value has
      // to follow it.
      if (peek() != '}') {
        open.push_back(out.size() - 1);
        openPos.push_back(p);
        continue;
      }
      ++i_;
    } else {
      if (!open.empty()) {
        if (atEnd()) {
          error(openPos.back(), "unterminated sequence");
          return false;
        }
        ++out[open.back()].value;
      }
      if (!parseScalar(out)) return false;
    }
    // A value is complete: close sequences, or go on to the next element.
    for (;;) {
      // The outermost value is complete. The cursor stays right behind it, and what may follow is
      // the caller's concern.
      if (open.empty()) return true;
      skipSpace();
      if (peek() == '}') {
        ++i_;
        open.pop_back();
        openPos.pop_back();
        continue;
      }
      // Leaves the inner loop for the outer one, which expects a value again.
      if (peek() == ',') {
        ++i_;
        break;
      }
      if (atEnd())
        error(openPos.back(), "unterminated sequence");
      else
        error(tokenAt(i_), "expected ',' or '}' in a sequence, found " + quoted(tokenFrom(i_)));
      return false;
    }
  }
}

// Reads one element that does not open with '{'. It may still add many nodes, as a string, an
// argument or a constant can be a whole sequence.
bool Assembler::parseScalar(std::vector<LitNode>& out) {
  size_t start = i_;
  char c = peek();
  if (c == '"') return parseString(out);
  if (c == '\'') return parseChar(out);
  bool negative = false;
  if (c == '-') {
    negative = true;
    ++i_;
  }
  if (isIdentStart(peek())) {
    std::string_view id = readIdent();
    if (id == "inf") {
      // The bit patterns are the IEEE single-precision infinities; for `nan` below it is the quiet
      // NaN, where the minus sets just the sign bit.
      out.push_back(LitNode{LitNode::ATOM, negative ? 0xFF800000u : 0x7F800000u});
      return true;
    }
    if (id == "nan") {
      out.push_back(LitNode{LitNode::ATOM, negative ? 0xFFC00000u : 0x7FC00000u});
      return true;
    }
    if (id == "atom" && !negative && peek() == ':') return parseAtomBits(out, start);
    // A minus belongs to a number, `inf` or `nan`. It can't negate a constant or an `atom:`
    // pattern, so `-A` is malformed even when A is a number.
    if (negative) {
      error(tokenAt(start), "malformed number " + quoted(tokenFrom(start)));
      return false;
    }
    // Only reached inside a sequence or a .const value: operands handle
    // names themselves.
    if (const Operand* a = macroArgument(id)) {
      // The argument may be a variable or a name, neither of which has a value while the text is
      // being assembled.
      if (a->kind != Operand::LITERAL) {
        error(span(start), "macro argument " + quoted(id) + " is not a literal, so it can't stand in one");
        return false;
      }
      if (!charge(a->literal.size())) return false;
      // The nodes are already in prefix order and form one value, which the caller has counted as
      // one element: with A as {1, 2}, `{A}` gives SEQ 1, SEQ 2, INT 1, INT 2.
      out.insert(out.end(), a->literal.begin(), a->literal.end());
      return true;
    }
    if (auto k = constants_.find(id); k != constants_.end()) {
      if (!charge(k->second.value.size())) return false;
      out.insert(out.end(), k->second.value.begin(), k->second.value.end());
      return true;
    }
    std::vector<std::string> names;
    // Offers all constants defined so far; an unknown name in a literal can be nothing else, since
    // a literal is resolved at once.
    for (const auto& [n, k] : constants_) names.push_back(n);
    error(span(start),
          (inConstant_ ? quoted(id) + " is not a literal or a constant defined before"
                       : "a sequence literal holds only literals and constants, not " + quoted(id)) +
              didYouMean(id, names));
    return false;
  }
  if (isDigit(peek())) return parseNumber(out, start, negative);
  if (peek() == '.' && isDigit(peek(1))) {
    error(tokenAt(start),
          "malformed number " + quoted(tokenFrom(start)) + ": write a digit before the point");
    return false;
  }
  if (atEnd() || (negative && (peek() == ',' || peek() == '}' || peek() == ' ')))
    error(at(start), negative ? "malformed number '-'" : "expected a value");
  else
    error(tokenAt(start), "expected a value, found " + quoted(tokenFrom(start)));
  return false;
}

// Gives an atom by its bits, which can express values that decimal text can't, such as a NaN with
// a chosen payload.
bool Assembler::parseAtomBits(std::vector<LitNode>& out, size_t start) {
  ++i_;  // ':'
  if (peek() != '0' || (peek(1) != 'x' && peek(1) != 'X')) {
    error(tokenAt(start), "malformed atom literal: write atom:0x followed by 8 hex digits");
    return false;
  }
  i_ += 2;
  size_t b = i_;
  uint32_t bits = 0;
  while (hexDigit(peek()) >= 0) {
    bits = bits << 4 | static_cast<uint32_t>(hexDigit(peek()));
    ++i_;
  }
  // The digit count is the range check. More than 8 digits push the first ones out of `bits`, but
  // such a literal is refused here before the value is used.
  if (i_ - b != 8 || isIdentChar(peek())) {
    error(tokenAt(start),
          "malformed atom literal " + quoted(tokenFrom(start)) + ": write atom:0x followed by 8 hex digits");
    return false;
  }
  out.push_back(LitNode{LitNode::ATOM, bits});
  return true;
}

bool Assembler::parseNumber(std::vector<LitNode>& out, size_t start, bool negative) {
  if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
    i_ += 2;
    size_t b = i_;
    uint64_t v = 0;
    while (hexDigit(peek()) >= 0) {
      // The cap of 2^40 lies above both limits tested below and leaves room for another digit, so
      // the sum can't wrap round to a small value.
      v = std::min<uint64_t>(v * 16 + static_cast<uint64_t>(hexDigit(peek())), uint64_t{1} << 40);
      ++i_;
    }
    if (i_ == b || isIdentChar(peek())) {
      error(tokenAt(start), "malformed number " + quoted(tokenFrom(start)));
      return false;
    }
    // Without a sign all 32-bit patterns are allowed, so 0xFFFFFFFF is the integer -1. With a
    // minus the limit is 0x80000000, the size of the lowest integer.
    if (v > (negative ? 0x80000000u : 0xFFFFFFFFu)) {
      error(span(start), "integer " + std::string(s_.substr(start, i_ - start)) + " is out of range (" +
                             (negative ? "-0x80000000" : "0xFFFFFFFF") + " at most)");
      return false;
    }
    uint32_t u = static_cast<uint32_t>(v);
    // The subtraction is done on unsigned values, where wrapping is defined: -0x1 gives
    // 0xFFFFFFFF, and -0x80000000 gives 0x80000000 again.
    out.push_back(LitNode{LitNode::INT, negative ? 0u - u : u});
    return true;
  }
  // A point or an exponent makes the number an atom: `1000` is an integer, `1e3` and `1000.0` are
  // atoms.
  bool atom = false;
  while (isDigit(peek())) ++i_;
  if (peek() == '.') {
    if (!isDigit(peek(1))) {
      error(tokenAt(start),
            "malformed number " + quoted(tokenFrom(start)) + ": a digit must follow the point");
      return false;
    }
    ++i_;
    while (isDigit(peek())) ++i_;
    atom = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    // Looks past the sign before moving the cursor, so an `e` without digits is reported with the
    // whole token.
    size_t k = 1;
    if (peek(k) == '+' || peek(k) == '-') ++k;
    if (!isDigit(peek(k))) {
      error(tokenAt(start), "malformed number " + quoted(tokenFrom(start)) + ": bad exponent");
      return false;
    }
    i_ += k;
    while (isDigit(peek())) ++i_;
    atom = true;
  }
  if (isIdentChar(peek())) {
    error(tokenAt(start), "malformed number " + quoted(tokenFrom(start)));
    return false;
  }
  std::string text(s_.substr(start, i_ - start));
  Position p = span(start);
  if (!atom) {
    // Decimal integer: digits only after the sign, so accumulate with a cap.
    int64_t v = 0;
    for (size_t k = negative ? 1 : 0; k < text.size(); ++k)
      v = std::min<int64_t>(v * 10 + (text[k] - '0'), int64_t{1} << 40);
    // The sign goes on before the range test, because the range is not symmetric: -2147483648 is
    // accepted and 2147483648 is not.
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) {
      error(p, "integer " + text + " is out of range (-2147483648..2147483647)");
      return false;
    }
    out.push_back(LitNode{LitNode::INT, static_cast<uint32_t>(static_cast<int32_t>(v))});
    return true;
  }
  // Converted straight from the text, since going through double would round twice. The double
  // serves as the measure for the warnings: 0.5 is the same in both and passes silently, while 0.1
  // differs and is reported with the value really stored.
  float f = std::strtof(text.c_str(), nullptr);
  double d = std::strtod(text.c_str(), nullptr);
  if (std::isinf(f))
    warning(p, text + " is outside the single-precision range; stored as " + (negative ? "-inf" : "inf"));
  else if (f == 0 && d != 0)
    warning(p, text + " is too small for single precision; stored as " + (negative ? "-0" : "0"));
  else if (static_cast<double>(f) != d)
    warning(p, text + " is not exact in single precision; stored as " + exactDecimal(f));
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  out.push_back(LitNode{LitNode::ATOM, bits});
  return true;
}

// Starts with the cursor on the backslash and ends just past the escape. On an error the cursor
// position has no use, since the callers give up the line's literal.
bool Assembler::parseEscape(uint8_t& byte) {
  size_t b = i_;
  ++i_;  // backslash
  char c = peek();
  switch (c) {
    case 'n':
      byte = '\n';
      break;
    case 't':
      byte = '\t';
      break;
    case 'r':
      byte = '\r';
      break;
    // `\0` is this one digit and not an octal number: `\012` is a zero byte followed by the
    // characters 1 and 2.
    case '0':
      byte = 0;
      break;
    case '\\':
      byte = '\\';
      break;
    case '"':
      byte = '"';
      break;
    case '\'':
      byte = '\'';
      break;
    case 'x': {
      // peek() is still on the `x`, so the digits are at 1 and 2, and 3 bytes are passed
      // afterwards. `\x41` gives 4 * 16 + 1 = 65.
      int h1 = hexDigit(peek(1)), h2 = hexDigit(peek(2));
      if (h1 < 0 || h2 < 0) {
        error(at(b, 2), "bad escape: \\x needs two hex digits");
        return false;
      }
      byte = static_cast<uint8_t>(h1 * 16 + h2);
      i_ += 3;
      return true;
    }
    default:
      // Asks more() because c is '\0' both past the end and for a NUL byte in the text.
      if (!more())
        error(at(b), "bad escape at the end of the line");
      else
        error(at(b, 2), std::string("bad escape '\\") + c + "' (known: \\n \\t \\r \\0 \\\\ \\\" \\' \\xHH)");
      return false;
  }
  ++i_;
  return true;
}

bool Assembler::parseString(std::vector<LitNode>& out) {
  Position p = here();
  ++i_;
  std::vector<uint8_t> bytes;
  for (;;) {
    // A string ends on its own line. The error is placed at the opening quote, as the end of the
    // line says little about where the closing one was meant to be.
    if (!more()) {
      error(p, "unterminated string");
      return false;
    }
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\\') {
      uint8_t b;
      if (!parseEscape(b)) return false;
      bytes.push_back(b);
    } else {
      bytes.push_back(static_cast<uint8_t>(c));
      ++i_;
    }
  }
  // A string is a sequence of its bytes: `"Hi"` gives SEQ 2, INT 72, INT 105. A character of
  // several UTF-8 bytes gives one integer for each byte.
  out.push_back(LitNode{LitNode::SEQ, static_cast<uint32_t>(bytes.size())});
  for (uint8_t b : bytes) out.push_back(LitNode{LitNode::INT, b});
  return true;
}

// Gives the byte as an integer, so 'A' is the same literal as 65. A character outside ASCII takes
// more than one byte and is refused.
bool Assembler::parseChar(std::vector<LitNode>& out) {
  Position p = here();
  ++i_;
  uint8_t b;
  if (!more()) {
    error(p, "unterminated character literal");
    return false;
  }
  if (peek() == '\\') {
    if (!parseEscape(b)) return false;
  } else if (peek() == '\'') {
    error(p, "empty character literal");
    return false;
  } else {
    b = static_cast<uint8_t>(peek());
    ++i_;
  }
  if (peek() != '\'') {
    // A closing quote further on means that the literal is too long; without one it was not
    // closed. The literal is refused in both cases.
    size_t q = s_.find('\'', i_);
    error(p, q == std::string_view::npos ? "unterminated character literal"
                                         : "a character literal holds one byte");
    return false;
  }
  ++i_;
  out.push_back(LitNode{LitNode::INT, b});
  return true;
}

// ---------------------------------------------------------------------------
// After the last line

void Assembler::assignRoutineNumbers() {
  // Explicit numbers are collected first, so that an automatic number can't take one that is given
  // further down. With routines `a`, `b 1` and `c`, the taken numbers are 0 and 1, so a becomes 2
  // and c becomes 3.
  std::set<int64_t> taken{0};
  for (const RoutineText& r : routines_)
    if (!r.discard && r.explicitNumber) taken.insert(r.number);
  int64_t next = 1;
  for (RoutineText& r : routines_) {
    if (r.discard || r.explicitNumber) continue;
    while (taken.count(next)) ++next;
    r.number = next;
    taken.insert(next);
  }
}

// Operands find constants first, then variable names, then labels and routines, so a shared name
// would quietly hide the later kinds. This waits for the last line because either definition may
// come first. A label and a routine may share a name, since the operand's role tells them apart,
// and labels local to an expansion can't match because of their mark.
void Assembler::checkNames() {
  for (const RoutineText& r : routines_) {
    if (r.discard) continue;
    if (!r.name.empty() && varNames_.count(r.name))
      error(r.pos, "routine name '" + r.name + "' is also a variable name");
    if (!r.name.empty() && constants_.count(r.name))
      error(r.pos, "routine name '" + r.name + "' is also a constant");
    for (const auto& [name, label] : r.labels) {
      if (varNames_.count(name)) error(label.pos, "label '" + name + "' is also a variable name");
      if (constants_.count(name)) error(label.pos, "label '" + name + "' is also a constant");
    }
  }
  for (const auto& [name, v] : varNames_)
    if (constants_.count(name)) error(v.pos, "variable name '" + name + "' is also a constant");
}

// Without .vars there is no limit to check, as the count is then taken from the largest number
// used.
void Assembler::checkVariable(int64_t n, Position pos) {
  if (declaredVars_ >= 0 && n > declaredVars_)
    error(pos,
          "variable v" + std::to_string(n) + " is above the declared .vars " + std::to_string(declaredVars_));
}

void Assembler::reportUnknownInstructions() {
  std::vector<std::string> names;
  for (const auto& [name, m] : macroNames_) names.push_back(name);
  for (const auto& [word, pos] : unknown_) {
    std::string msg = "unknown instruction " + quoted(word);
    // A macro of exactly this name that is known now was defined after the use, for otherwise
    // parseLine would have expanded it. That is a better hint than a similar spelling, so it comes
    // first.
    const Macro* later = nullptr;
    for (const Macro& m : macros_)
      if (!m.discard && m.name == word) later = &m;
    if (later) {
      msg += "; macro '" + word + "' is defined later, at " + placeWord(later->pos, pos) +
             " (define macros before their use)";
    } else {
      // Mnemonics in any case, macro names as written.
      std::string near = nearestName(lower(word), mnemonics());
      if (near.empty()) near = nearestName(word, names);
      if (!near.empty()) msg += "; did you mean '" + near + "'?";
    }
    error(pos, msg);
  }
}

// Describes a slot by what the opcode rows of the instruction accept there: if some take an
// immediate and others a variable, a label slot reads `label or variable`. Destinations are
// settled by their role, since their row type does not say what may be written.
std::string describeSlot(InstructionId h, int slot) {
  OperandRole role = instructions[h].roles[slot];
  if (role == R_DST) return "variable";
  if (role == R_OPTDST) return "variable or literal";
  bool imm = false, var = false;
  for (const Opcode& row : opcodes) {
    if (row.instruction != h) continue;
    if (row.argtypes[slot] == IMM) imm = true;
    if (row.argtypes[slot] == VAR) var = true;
  }
  std::string s;
  if (imm) s = role == R_LBL ? "label" : role == R_RTN ? "routine" : "literal";
  if (var) s += imm ? " or variable" : "variable";
  return s;
}

std::string expectedForm(InstructionId h) {
  std::string s = lower(instructions[h].name);
  int n = 0;
  // The last matching row decides, here and in encodeInstruction, so the rows of one instruction
  // must agree on the number of operands.
  for (const Opcode& row : opcodes)
    if (row.instruction == h) n = row.nargs;
  if (n == 0) return s + " (no operands)";
  for (int j = 0; j < n; ++j) s += (j ? ", <" : " <") + describeSlot(h, j) + ">";
  return s;
}

const char* kindWord(const Operand& op) {
  return op.kind == Operand::VARIABLE ? "a variable" : "a literal";
}

// A literal as a jump or call target: an integer, an atom truncated as the
// machine truncates it (NaN and atoms outside the 32-bit range give the
// lowest integer), or a sequence.
Target literalTarget(const std::vector<LitNode>& lit) {
  if (lit.empty()) return {};
  const LitNode& n = lit[0];
  if (n.type == LitNode::SEQ) return {Target::SEQUENCE, 0};
  if (n.type == LitNode::INT) return {Target::NUMBER, static_cast<int32_t>(n.value)};
  float f;
  std::memcpy(&f, &n.value, sizeof f);
  double d = std::trunc(static_cast<double>(f));
  // Written as a negated range test so that NaN, for which every comparison is false, ends up here
  // as well.
  if (!(d >= INT32_MIN && d <= INT32_MAX)) return {Target::NUMBER, INT32_MIN};
  return {Target::NUMBER, static_cast<int64_t>(d)};
}

// Builds the message for a name that resolved to nothing. The names offered depend on the role, so
// that a jump is not told to use a routine and a call is not told to use a label.
std::string Assembler::unknownName(const RoutineText& r, const Operand& op, OperandRole role) const {
  std::vector<std::string> names;
  std::string shown(shownName(op.name));
  // Labels of the routine that the operand's line can name: its own and,
  // in a macro expansion, the expansion's local ones.
  std::string mine =
      op.pos.expansion >= 0 ? std::string(1, kLocalMark) + std::to_string(op.pos.expansion) : "";
  auto labels = [&] {
    for (const auto& [name, l] : r.labels) {
      // Labels of other expansions are left out: the operand could not reach `loop@3` from
      // expansion 4, and offering `loop` would mislead.
      size_t mark = name.find(kLocalMark);
      if (mark == std::string::npos || name.substr(mark) == mine) names.emplace_back(shownName(name));
    }
  };
  auto variables = [&] {
    for (const auto& [name, v] : varNames_) names.push_back(name);
  };
  std::string later;
  // parseOperand replaces the constants it knows, so a name that got this far and is a constant
  // now was defined after this line.
  if (auto c = constants_.find(op.name); c != constants_.end())
    later = "; constant '" + shown + "' is defined later, at " + placeWord(c->second.pos, op.pos) +
            " (define constants before their use)";
  if (role == R_LBL) {
    labels();
    variables();
    return "undefined label " + quoted(shown) + (later.empty() ? didYouMean(shown, names) : later);
  }
  if (role == R_RTN) {
    for (const RoutineText& o : routines_)
      if (!o.discard && !o.name.empty()) names.push_back(o.name);
    names.emplace_back("main");
    variables();
    return "undefined routine " + quoted(shown) + (later.empty() ? didYouMean(shown, names) : later);
  }
  variables();
  if (role == R_VAL)
    for (const auto& [name, c] : constants_) names.push_back(name);
  return quoted(shown) + " is not a variable (variables are v1, v2, ... or a .var name)" +
         (later.empty() ? didYouMean(shown, names) : later);
}

// Works in steps: operand count, names, destinations, opcode row, variable numbers, and then the
// bytes. Nothing is added to `out` before the checks that can refuse the instruction have passed.
// The routine is not const because a label that is named gets marked as used.
bool Assembler::encodeInstruction(RoutineText& r, const Instr& in, std::vector<uint8_t>& out,
                                  Target& target) {
  // The line has been reported already, as an unknown instruction or for a bad operand.
  if (in.handler < 0) return false;
  InstructionId h = static_cast<InstructionId>(in.handler);
  int nargs = -1;
  for (const Opcode& row : opcodes)
    if (row.instruction == h) nargs = row.nargs;
  if (static_cast<int>(in.ops.size()) != nargs) {
    error(in.pos, "'" + in.mnemonic + "' takes " + std::to_string(nargs) + " operand" +
                      (nargs == 1 ? "" : "s") + ", not " + std::to_string(in.ops.size()) +
                      "; expected: " + expectedForm(h));
    return false;
  }
  // Resolve names by role; each operand becomes a variable or an immediate.
  struct Resolved {
    bool isVar = false;
    int64_t var = 0;
    std::vector<uint8_t> bytes;
    Label* label = nullptr;
  } res[3];
  bool ok = true;
  for (int j = 0; j < nargs; ++j) {
    const Operand& op = in.ops[static_cast<size_t>(j)];
    OperandRole role = instructions[h].roles[j];
    Resolved& x = res[j];
    switch (op.kind) {
      case Operand::ERROR:
        ok = false;
        break;
      case Operand::VARIABLE:
        x.isVar = true;
        x.var = op.var;
        break;
      case Operand::LITERAL:
        encodeLiteral(op.literal, x.bytes);
        break;
      case Operand::NAME: {
        std::string shown(shownName(op.name));
        // Variable names come before the role is looked at, so a jump or call may go through a
        // named variable just as through `v5`.
        if (auto v = varNames_.find(op.name); v != varNames_.end()) {
          x.isVar = true;
          x.var = v->second.number;
        } else if (role == R_LBL) {
          // Only this routine's labels can be jumped to, because a target is an instruction number
          // within the routine. A label found in another one gets a message that says so.
          auto l = r.labels.find(op.name);
          if (l == r.labels.end()) {
            if (const RoutineText* other = labelOwner(op.name))
              error(op.pos, "label " + quoted(shown) + " is in " + routineWord(*other) +
                                "; jumps stay within their routine");
            else
              error(op.pos, unknownName(r, op, role));
            ok = false;
          } else {
            l->second.used = true;
            x.label = &l->second;
            putInteger(x.bytes, l->second.index);
          }
        } else if (role == R_RTN) {
          // Routine 0 has an empty name when declared as `main`, so the loop would not find it.
          // Numbers must be assigned by now: a named routine that still had -1 would be reported
          // as undefined.
          int64_t number = op.name == "main" ? 0 : -1;
          for (const RoutineText& o : routines_)
            if (!o.discard && o.name == op.name) number = o.number;
          if (number < 0) {
            error(op.pos, unknownName(r, op, role));
            ok = false;
          } else {
            putInteger(x.bytes, static_cast<int32_t>(number));
          }
        } else if (r.labels.count(op.name) || labelOwner(op.name)) {
          error(op.pos,
                quoted(shown) + " is a label, not a variable (variables are v1, v2, ... or a .var name)");
          ok = false;
        } else if (routineNamed(op.name)) {
          error(op.pos,
                quoted(shown) + " is a routine, not a variable (variables are v1, v2, ... or a .var name)");
          ok = false;
        } else {
          error(op.pos, unknownName(r, op, role));
          ok = false;
        }
        break;
      }
    }
  }
  if (!ok) return false;
  for (int j = 0; j < nargs; ++j) {
    // Checked apart from the search for a row, which passes over destinations and so would not
    // notice a literal here.
    if (instructions[h].roles[j] == R_DST && !res[j].isVar) {
      error(in.ops[static_cast<size_t>(j)].pos,
            "operand " + std::to_string(j + 1) + " of '" + in.mnemonic +
                "' is a destination and must be a variable, not a literal; expected: " + expectedForm(h));
      return false;
    }
  }
  const Opcode* match = nullptr;
  for (const Opcode& row : opcodes) {
    if (row.instruction != h) continue;
    bool fits = true;
    for (int j = 0; j < nargs; ++j) {
      bool dst = isDestinationRole(instructions[h].roles[j]);
      // Sources must match the row in kind, variable or immediate. Destinations are left out,
      // because they are written as immediate numbers although the text gives a variable.
      if (!dst && row.argtypes[j] != (res[j].isVar ? VAR : IMM)) fits = false;
    }
    if (fits) {
      match = &row;
      break;
    }
  }
  if (!match) {
    // Point at the first operand whose kind no row takes in its slot.
    int bad = 0;
    // Each kind may be accepted somewhere in its slot while no single row takes the combination;
    // then the message stays at the first operand.
    for (int j = 0; j < nargs; ++j) {
      bool any = false;
      for (const Opcode& row : opcodes)
        if (row.instruction == h && row.argtypes[j] == (res[j].isVar ? VAR : IMM)) any = true;
      if (!any) {
        bad = j;
        break;
      }
    }
    error(in.ops[static_cast<size_t>(bad)].pos,
          "'" + in.mnemonic + "' can't take " + kindWord(in.ops[static_cast<size_t>(bad)]) + " as operand " +
              std::to_string(bad + 1) + "; expected: " + expectedForm(h));
    return false;
  }
  for (int j = 0; j < nargs; ++j)
    if (res[j].isVar) checkVariable(res[j].var, in.ops[static_cast<size_t>(j)].pos);
  // The opcode byte is the row's place in the `opcodes` table, so the order of that table is part
  // of the program file format.
  out.push_back(static_cast<uint8_t>(match - opcodes.begin()));
  // The same variable is written in two ways: v3 as a destination is the integer 3 through
  // putInteger, and as a source it is the number 3 through putCount.
  for (int j = 0; j < nargs; ++j) {
    const Resolved& x = res[j];
    // A destination is its variable's number as an immediate integer (an
    // optional one may be any literal instead).
    if (instructions[h].roles[j] == R_DST || (instructions[h].roles[j] == R_OPTDST && x.isVar))
      putInteger(out, static_cast<int32_t>(x.var));
    else if (x.isVar)
      putCount(out, static_cast<uint32_t>(x.var));
    else
      out.insert(out.end(), x.bytes.begin(), x.bytes.end());
  }
  for (int j = 0; j < nargs; ++j)
    if (res[j].isVar) maxVar_ = std::max(maxVar_, res[j].var);

  // Where a jump or call goes, when the text says.
  OperandRole role0 = instructions[h].roles[0];
  // Records the target for checkFlow and checks what can be checked now. For a routine given by
  // name the 0 stands for no particular routine: the name has been resolved, so checkCall, which
  // is for literals, is not run on it.
  if (role0 == R_LBL || role0 == R_RTN) {
    const Operand& op = in.ops[0];
    if (res[0].isVar)
      target = {Target::VARIABLE, 0};
    else if (res[0].label)
      target = {Target::NUMBER, res[0].label->index};
    else if (op.kind == Operand::NAME)  // a routine by name
      target = {Target::NUMBER, 0};
    else
      target = literalTarget(op.literal);
    if (role0 == R_LBL) checkJump(r, op, target, res[0].label);
    if (role0 == R_RTN && op.kind == Operand::LITERAL) checkCall(op, target);
  }
  return true;
}

void Assembler::checkJump(const RoutineText& r, const Operand& op, const Target& t, const Label* label) {
  // The routine is complete by the time instructions are encoded, so its size is final and jumps
  // forward can be judged as well.
  int64_t count = static_cast<int64_t>(r.code.size());
  if (t.kind == Target::SEQUENCE) {
    // This and the cases below are warnings: the program can still be encoded, and the instruction
    // may never be executed.
    warning(op.pos, "the jump target is a sequence; the jump faults when taken");
  } else if (t.kind == Target::NUMBER && (t.value < 1 || t.value > count)) {
    if (label)
      warning(op.pos, "label " + quoted(shownName(op.name)) + " is after the last instruction of " +
                          routineWord(r) + "; a jump to it faults");
    else
      warning(op.pos, "jump target " + std::to_string(t.value) + " is outside " + routineWord(r) +
                          " (instructions 1.." + std::to_string(count) + ")");
  }
}

void Assembler::checkCall(const Operand& op, const Target& t) {
  // The highest number among the routines that count. finish() demands numbers without gaps, so 0
  // to this is the whole range a call can reach.
  int64_t top = 0;
  for (const RoutineText& o : routines_)
    if (!o.discard) top = std::max(top, o.number);
  if (t.kind == Target::SEQUENCE)
    warning(op.pos, "the call target is a sequence; the call faults when made");
  else if (t.kind == Target::NUMBER && (t.value < 0 || t.value > top))
    warning(op.pos, "call target " + std::to_string(t.value) + " is outside the program (routines 0.." +
                        std::to_string(top) + ")");
}

// Whether control can run past the routine's last instruction: the
// instructions reachable from the first (every one, when a jump through a
// variable is among them), and the last of them going on to the next.
void Assembler::checkFlow(const RoutineText& r, const std::vector<Target>& targets) {
  size_t n = r.code.size();
  if (n == 0) {
    warning(r.pos, routineWord(r) + " has no instructions; running it runs past its end");
    return;
  }
  // Needs a program without errors: handlers index the instruction table, so none may be -1, and
  // targets[i] must belong to r.code[i]. Marking an instruction when it is put on the work list
  // puts each there once, so loops in the program end.
  std::vector<bool> reached(n, false);
  std::vector<size_t> work{0};
  reached[0] = true;
  bool anywhere = false;
  while (!work.empty()) {
    size_t i = work.back();
    work.pop_back();
    InstructionId h = static_cast<InstructionId>(r.code[i].handler);
    const Target& t = targets[i];
    std::vector<size_t> next;
    if (instructions[h].flow == Flow::JUMP || instructions[h].flow == Flow::BRANCH) {
      // The variable's value is unknown here, so such a jump may reach any instruction, the last
      // one included. The walk itself goes on with the known ways.
      if (t.kind == Target::VARIABLE) anywhere = true;
      if (t.kind == Target::NUMBER && t.value >= 1 && t.value <= static_cast<int64_t>(n))
        next.push_back(static_cast<size_t>(t.value - 1));
    }
    // An instruction that does not end the flow goes on to the next one, so a branch adds both
    // ways. With `jmp 3` first, instruction 2 stays unreached unless something else leads there.
    if (!endsFlow(h) && i + 1 < n) next.push_back(i + 1);
    for (size_t k : next)
      if (!reached[k]) {
        reached[k] = true;
        work.push_back(k);
      }
  }
  const Instr& last = r.code.back();
  // Running off the end takes both: the last instruction can be reached, and control continues
  // after it. An unreachable one that does not end the flow gives no warning.
  if ((anywhere || reached[n - 1]) && !endsFlow(static_cast<InstructionId>(last.handler)))
    warning(last.pos,
            routineWord(r) + " can run past its last instruction; end it with ret, end, err or jmp");
}

// The order matters: numbers are assigned before calls are encoded, .var numbers are checked once
// .vars is known, and all instructions are encoded before success is decided, so that one run
// reports as much as it can. An empty result means that there were errors.
std::vector<uint8_t> Assembler::finish() {
  if (recording_ >= 0) endMacro();  // reading stopped inside a body
  reportUnknownInstructions();
  assignRoutineNumbers();
  checkNames();
  for (const auto& [n, pos] : varDecls_) checkVariable(n, pos);

  // Routines by number: 0..N without gaps.
  std::map<int64_t, const RoutineText*> byNumber;
  // Pointers into routines_ are fine from here on, since it no longer grows. If errors left two
  // routines with one number the later one would stand, but then no program is written.
  for (const RoutineText& r : routines_)
    if (!r.discard) byNumber[r.number] = &r;
  const RoutineText& r0 = routines_[0];
  // The error is placed at the first declared routine, or at the first line of the main text when
  // there is none.
  if (!r0.declared && r0.code.empty() && r0.labels.empty()) {
    Position p;
    for (const RoutineText& r : routines_)
      if (!r.discard && r.declared) {
        p = r.pos;
        break;
      }
    error(
        p,
        "the program has no routine 0 (main): give it with '.routine main' or instructions before the first "
        ".routine");
  }
  // Routine 0 is an entry even when it is empty, so the map has at least one element.
  int64_t top = byNumber.rbegin()->first;
  int64_t missing = 0, firstMissing = -1;
  for (int64_t k = 1; k <= top; ++k) {
    if (byNumber.count(k)) continue;
    if (firstMissing < 0) firstMissing = k;
    ++missing;
    if (missing > 1) {
      // Count without walking a huge gap one by one.
      missing = top + 1 - static_cast<int64_t>(byNumber.size());
      break;
    }
  }
  if (firstMissing >= 0)
    error(byNumber[top]->pos, "routine " + std::to_string(firstMissing) + " is missing" +
                                  (missing > 1 ? " (and " + std::to_string(missing - 1) + " more)" : "") +
                                  ": routines must be numbered 0.." + std::to_string(top) + " without gaps");

  // Left empty when numbers are missing: a single `.routine 2000000000` would otherwise ask for
  // two billion entries. The instructions are still encoded below for their errors.
  std::vector<std::vector<uint8_t>> code(static_cast<size_t>(firstMissing < 0 ? top + 1 : 0));
  std::vector<std::vector<Target>> targets(routines_.size());
  for (size_t k = 0; k < routines_.size(); ++k) {
    RoutineText& r = routines_[k];
    std::vector<uint8_t> bytes;
    targets[k].resize(r.code.size());
    // Duplicates are encoded too, into bytes that are then dropped, so their bodies are checked
    // like the others.
    for (size_t i = 0; i < r.code.size(); ++i) encodeInstruction(r, r.code[i], bytes, targets[k][i]);
    if (!r.discard && !code.empty()) code[static_cast<size_t>(r.number)] = std::move(bytes);
  }
  auto failed = [&] {
    return std::any_of(reports_.begin(), reports_.end(),
                       [](const Report& x) { return x.severity == Diagnostic::ERROR; });
  };
  // Must come before the flow checks, which rely on valid handlers and would also give misleading
  // warnings about a program with lines in error.
  if (failed()) return {};
  // What only a whole, sound program shows: where control can run off a
  // routine, and labels that nothing names.
  for (size_t k = 0; k < routines_.size(); ++k) {
    const RoutineText& r = routines_[k];
    if (r.declared || !r.code.empty() || !r.labels.empty()) checkFlow(r, targets[k]);
    for (const auto& [name, label] : r.labels)
      if (!label.used) warning(label.pos, "label " + quoted(shownName(name)) + " is never used");
  }
  std::vector<uint8_t> out;
  // A declared count wins even when fewer variables are used. A larger use is an error from
  // checkVariable, so the count can't be too small here.
  int64_t nvars = declaredVars_ >= 0 ? declaredVars_ : maxVar_;
  putCount(out, static_cast<uint32_t>(nvars));
  // The highest routine number, which is also how many routines there are besides routine 0. They
  // follow in order from 1, each as its instruction count and its code, and routine 0 comes last.
  putCount(out, static_cast<uint32_t>(top));
  auto emit = [&](int64_t k) {
    putCount(out, static_cast<uint32_t>(byNumber[k]->code.size()));
    out.insert(out.end(), code[static_cast<size_t>(k)].begin(), code[static_cast<size_t>(k)].end());
  };
  for (int64_t k = 1; k <= top; ++k) emit(k);
  emit(0);
  return out;
}

// The place the debug section records for an instruction: an instruction
// of a macro expansion is recorded at the outermost invocation, the line
// of the text that a reader steps through.
std::vector<uint8_t> Assembler::debugSection() const {
  DebugInfo d;
  d.files.push_back(sources_[0].name);
  // Files are told apart by name, so one that is included several times gets one entry. The
  // assembled text is entered first and has index 0.
  std::map<std::string, int32_t> fileIndex{{sources_[0].name, 0}};
  auto placeOf = [&](Position p) {
    while (p.expansion >= 0) p = expansions_[static_cast<size_t>(p.expansion)].at;
    const std::string& name = sources_[static_cast<size_t>(p.source)].name;
    auto [it, added] = fileIndex.emplace(name, static_cast<int32_t>(d.files.size()));
    if (added) d.files.push_back(name);
    return SourcePlace{p.line, p.column, it->second};
  };
  // Rebuilt from the numbers that finish() assigned. The map's order puts routine 0 first here,
  // unlike in the program, where it is last.
  std::map<int64_t, const RoutineText*> byNumber;
  for (const RoutineText& r : routines_)
    if (!r.discard) byNumber[r.number] = &r;
  for (const auto& [number, r] : byNumber) {
    DebugRoutine dr;
    dr.name = number == 0 && r->name.empty() ? "main" : r->name;
    // One place for each instruction in order, so that the index in this list is the instruction
    // number less 1.
    for (const Instr& in : r->code) dr.places.push_back(placeOf(in.pos));
    // Labels local to a macro expansion stay out: their names are not the
    // text's, and every expansion would repeat them.
    std::vector<std::pair<const Label*, const std::string*>> labels;
    for (const auto& [name, label] : r->labels)
      if (name.find(kLocalMark) == std::string::npos) labels.push_back({&label, &name});
    // The map gives labels by name. They are put in order of the instruction, and labels on the
    // same one in the order they were read.
    std::sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
      const Label& x = *a.first;
      const Label& y = *b.first;
      if (x.index != y.index) return x.index < y.index;
      return x.pos.seq != y.pos.seq ? x.pos.seq < y.pos.seq : x.pos.column < y.pos.column;
    });
    for (const auto& [label, name] : labels) dr.labels.push_back(DebugLabel{label->index, *name});
    d.routines.push_back(std::move(dr));
  }
  std::vector<std::pair<Position, DebugVar>> vars;
  for (const auto& [name, v] : varNames_)
    vars.push_back({v.pos, DebugVar{static_cast<int32_t>(v.number), name}});
  // Variables are listed in the order of their .var lines, which the map, sorted by name, has
  // lost.
  std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) {
    return a.first.seq != b.first.seq ? a.first.seq < b.first.seq : a.first.column < b.first.column;
  });
  for (auto& [pos, v] : vars) d.vars.push_back(std::move(v));
  std::vector<uint8_t> out;
  writeDebugSection(d, out);
  return out;
}

std::string_view Assembler::lineAt(const Position& p) const {
  std::string_view t = sources_[static_cast<size_t>(p.source)].text;
  if (p.lineStart > t.size()) return {};
  // On the last line find() gives npos, and the count is then still larger than what is left, so
  // substr() takes the rest. A '\r' before the line end is dropped, as it would disturb the
  // printed line.
  std::string_view line = t.substr(p.lineStart, t.find('\n', p.lineStart) - p.lineStart);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Diagnostic Assembler::toDiagnostic(Position p, Diagnostic::Severity s, const std::string& msg) const {
  Diagnostic d;
  d.severity = s;
  d.file = sources_[static_cast<size_t>(p.source)].name;
  d.line = p.line;
  d.column = p.column;
  d.width = p.width;
  d.message = msg;
  d.sourceLine = lineAt(p);
  return d;
}

std::vector<Diagnostic> Assembler::diagnostics() const {
  std::vector<const Report*> order;
  for (const Report& r : reports_) order.push_back(&r);
  // Puts errors from the second pass among those found while reading. The sort is stable, so
  // messages at the same column keep the order in which they were found.
  std::stable_sort(order.begin(), order.end(), [](const Report* x, const Report* y) {
    return x->at.seq != y->at.seq ? x->at.seq < y->at.seq : x->at.column < y->at.column;
  });
  std::vector<Diagnostic> out;
  // One message once at one place of the text: an argument that two uses
  // of its parameter find wrong, a line of a macro's body in every
  // expansion (shown with the notes of the first).
  std::set<std::tuple<int32_t, int32_t, int32_t, std::string_view>> seen;
  for (const Report* r : order) {
    // The key leaves out the expansion: an error in a macro body that is expanded 100 times shows
    // once. The message is part of the key, so different errors at one place all stay.
    if (!seen.emplace(r->at.source, r->at.line, r->at.column, r->message).second) continue;
    Diagnostic d = toDiagnostic(r->at, r->severity, r->message);
    // Walks from the file that holds the line out to the main text, so the innermost .include
    // comes first.
    for (const Source* s = &sources_[static_cast<size_t>(r->at.source)]; s->included;
         s = &sources_[static_cast<size_t>(s->includedFrom.source)])
      d.includedFrom.push_back(sources_[static_cast<size_t>(s->includedFrom.source)].name + ":" +
                               std::to_string(s->includedFrom.line));
    // Each step goes to the line that invoked the macro, which may lie in an expansion itself; the
    // walk ends at a line of plain text, whose expansion is -1.
    for (int32_t e = r->at.expansion; e >= 0;) {
      const Expansion& x = expansions_[static_cast<size_t>(e)];
      d.notes.push_back(
          toDiagnostic(x.at, Diagnostic::NOTE,
                       "in expansion of macro '" + macros_[static_cast<size_t>(x.macro)].name + "'"));
      e = x.at.expansion;
    }
    // A deep chain shows its innermost expansions and the outermost one.
    constexpr size_t kNotes = 6;
    // One hidden note would take as much room as the line that replaces it, though the test is met
    // from 8 notes on. With 10 notes, the first 6 and the last stay and the middle 3 become `(and
    // 3 more expansions)`.
    if (d.notes.size() > kNotes + 1) {
      Diagnostic more;
      more.severity = Diagnostic::NOTE;
      more.message = "(and " + std::to_string(d.notes.size() - kNotes - 1) + " more expansions)";
      d.notes.erase(d.notes.begin() + kNotes, d.notes.end() - 1);
      d.notes.insert(d.notes.begin() + kNotes, std::move(more));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// `file` is the name shown in messages and stored in the debug section; `path` gives the folder
// for includes and the identity for finding cycles. `source` must stay alive during the call,
// since it is not copied.
AssembleResult assemble(std::string_view source, std::string_view file, std::string_view path) {
  AssembleResult res;
  Assembler a(file, path);
  a.read(source);
  res.bytes = a.finish();
  res.diagnostics = a.diagnostics();
  // Warnings do not fail the assembly. The debug section is made only on success, when the routine
  // numbers and instructions it lists match the program.
  res.ok = std::none_of(res.diagnostics.begin(), res.diagnostics.end(),
                        [](const Diagnostic& d) { return d.severity == Diagnostic::ERROR; });
  if (!res.ok) res.bytes.clear();
  if (res.ok) res.debug = a.debugSection();
  return res;
}

// Reads a single literal with the assembler's own rules, names excepted, as none are defined. Text
// may follow the literal: res.used tells how much was read, and the caller decides whether the
// rest is acceptable.
LiteralParse parseLiteral(std::string_view text) {
  LiteralParse res;
  Assembler a("", "");
  res.ok = a.literalAt(text, res.nodes, res.used);
  if (!res.ok) {
    std::vector<Diagnostic> d = a.diagnostics();
    res.error = d.empty() ? "expected a value" : d[0].message;
    res.column = d.empty() ? 1 : d[0].column;
    // A literal that fails halfway leaves the nodes read so far, with sequence counts that are not
    // final, so they are dropped.
    res.nodes.clear();
  }
  return res;
}

}  // namespace tal::text
