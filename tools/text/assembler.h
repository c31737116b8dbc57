#pragma once
// The assembler: program text in, program file bytes out. The text syntax is
// described in docs/assembler.md; the mnemonics, operand roles and opcode
// rows come from the constexpr tables of engine/ops.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/text/diagnostic.h"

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

}  // namespace tal::text
