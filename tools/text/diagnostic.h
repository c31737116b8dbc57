#pragma once
// The assembler's messages: one error, warning or note at a place of the
// text, and how it is shown on standard error. Every byte that comes from a
// source text (a quoted token, the source line, a file name) is shown
// escaped where it is a control character or not UTF-8 (escapeText,
// engine/describe.h), so that no text can drive the terminal.
#include <string>
#include <string_view>
#include <vector>

namespace tal::text {

struct Diagnostic {
  enum Severity { ERROR, WARNING, NOTE };

  Severity severity = ERROR;
  std::string file;
  int line = 0;    // 0: a note of no place (the first line then has no locus)
  int column = 0;  // 1-based byte of the line
  std::string message;

  // What the full form shows besides the first line.
  std::string sourceLine;                 // the line's bytes, as in the text
  int width = 1;                          // bytes of the line to underline from column
  std::vector<std::string> includedFrom;  // "main.tasm:3", the innermost include first
  std::vector<Diagnostic> notes;          // shown after it, each with its own line

  // The first line alone: "file:line:column: error: message" (or
  // "warning: ", "note: "), escaped.
  std::string str() const;
  // Everything, each line ending in '\n': the include chain ("In file
  // included from main.tasm:3:"), the first line, the source line with a
  // caret under the column, then the notes. With `color`, in the terminal's
  // colours (SGR sequences).
  std::string render(bool color) const;
};

}  // namespace tal::text
