#pragma once
// The assembler: program text in, program file bytes out. The text syntax is
// described in docs/assembler.md; the mnemonics, operand roles and opcode
// rows come from the constexpr tables of engine/ops.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/text/diagnostic.h"
#include "tools/text/encoding.h"

namespace tal::text {

// The directives, without their point, in any case in the text.
inline constexpr const char* kDirectives[] = {"routine", "vars", "var", "const", "include", "macro", "endm"};

struct AssembleResult {
  bool ok = false;                      // no errors; warnings allowed
  std::vector<uint8_t> bytes;           // the program file, empty unless ok
  std::vector<uint8_t> debug;           // its debug section, to append unless stripped
  std::vector<Diagnostic> diagnostics;  // in text order
};

// Assembles a whole text. `file` is its name in messages and in the debug
// section; `path` is where it was read from, the folder that `.include`
// paths are relative to (empty, as for standard input: the current folder).
AssembleResult assemble(std::string_view source, std::string_view file, std::string_view path = {});

// A literal of the text form at the start of `text`, as an operand takes it
// (an integer, an atom, a character or string, a sequence of them, to any
// depth; no constants): its nodes and the bytes it took; else the error's
// message and its 1-based column. For tools that read values typed by a
// user (run-debug's set var and conditions).
struct LiteralParse {
  bool ok = false;
  std::vector<LitNode> nodes;
  size_t used = 0;
  std::string error;
  int column = 0;
};
LiteralParse parseLiteral(std::string_view text);

}  // namespace tal::text
