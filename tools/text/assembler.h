#pragma once
// The assembler: program text in, program file bytes out. The text syntax is
// described in docs/assembler.md; the mnemonics, operand roles and opcode
// rows come from the constexpr tables of engine/ops.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tal::text {

struct Diagnostic {
  std::string file;
  int line = 0;
  int column = 0;
  bool warning = false;
  std::string message;
  // "file:line:column: error: message" (or "warning: ").
  std::string str() const;
};

struct AssembleResult {
  bool ok = false;                      // no errors; warnings allowed
  std::vector<uint8_t> bytes;           // the program file, empty unless ok
  std::vector<uint8_t> debug;           // its debug section, to append unless stripped
  std::vector<Diagnostic> diagnostics;  // in text order
};

// Assembles a whole text. `file` is the name used in diagnostics.
AssembleResult assemble(std::string_view source, std::string_view file);

}  // namespace tal::text
