// Showing the assembler's messages: escaping, the source line with its
// caret, the include chain and the colours.
#include "tools/text/diagnostic.h"

#include <cstdint>

#include "engine/describe.h"

namespace tal::text {

namespace {

// One shown unit of a source line: its bytes as shown and its width on the
// terminal (a character counts one column).
struct Cell {
  size_t begin, end;  // bytes of the line
  std::string shown;
  size_t width;
};

// The line in cells, tabs expanded to the next multiple of 8 columns.
std::vector<Cell> cellsOf(std::string_view line) {
  std::vector<Cell> cells;
  size_t at = 0;
  for (size_t i = 0; i < line.size();) {
    bool kept;
    size_t n = textUnit(line, i, kept);
    Cell c{i, i + n, {}, 0};
    if (line[i] == '\t') {
      c.width = 8 - at % 8;
      c.shown.assign(c.width, ' ');
    } else {
      c.shown = escapeText(line.substr(i, n));
      c.width = kept ? 1 : c.shown.size();
    }
    at += c.width;
    i = c.end;
    cells.push_back(std::move(c));
  }
  return cells;
}

struct Style {
  bool on;
  std::string wrap(const char* sgr, const std::string& s) const {
    return on ? std::string("\x1b[") + sgr + "m" + s + "\x1b[m" : s;
  }
};

const char* severityWord(Diagnostic::Severity s) {
  return s == Diagnostic::WARNING ? "warning" : s == Diagnostic::NOTE ? "note" : "error";
}
const char* severityColour(Diagnostic::Severity s) {
  return s == Diagnostic::WARNING ? "01;35" : s == Diagnostic::NOTE ? "01;36" : "01;31";
}

std::string locus(const Diagnostic& d) {
  return escapeText(d.file) + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ":";
}

// The source line and the caret under [column, column + width), as
//     12 |     jmp lopo
//        |         ^~~~
// A long line is shown as a window around the caret, cut with "…".
std::string sourceWithCaret(const Diagnostic& d, const Style& style) {
  constexpr size_t kShown = 160;  // columns of the line shown at most
  constexpr size_t kBefore = 60;  // of them before the caret, when cut
  std::vector<Cell> cells = cellsOf(d.sourceLine);
  size_t from = d.column > 0 ? static_cast<size_t>(d.column - 1) : 0;
  size_t to = from + static_cast<size_t>(d.width > 0 ? d.width : 1);
  // The cells of the caret and of the window.
  size_t first = 0;
  while (first < cells.size() && cells[first].end <= from) ++first;
  size_t total = 0;
  for (const Cell& c : cells) total += c.width;
  size_t begin = 0;
  if (total > kShown) {
    size_t before = 0;
    begin = first;
    while (begin > 0 && before + cells[begin - 1].width <= kBefore) before += cells[--begin].width;
  }
  std::string gutter = std::to_string(d.line);
  if (gutter.size() < 5) gutter.insert(0, 5 - gutter.size(), ' ');
  std::string text = begin > 0 ? "\xE2\x80\xA6" : "";
  std::string caret(begin > 0 ? 1 : 0, ' ');
  size_t shown = begin > 0 ? 1 : 0;
  bool underlined = false;
  for (size_t k = begin; k < cells.size(); ++k) {
    const Cell& c = cells[k];
    if (shown + c.width > kShown) {
      text += "\xE2\x80\xA6";
      break;
    }
    text += c.shown;
    shown += c.width;
    bool under = c.begin < to && c.end > from;
    if (under) {
      caret += underlined ? '~' : '^';
      caret.append(c.width - 1, '~');
      underlined = true;
    } else if (!underlined) {
      caret.append(c.width, ' ');
    }
  }
  if (!underlined) caret += '^';  // at the end of the line
  return gutter + " | " + text + "\n" + std::string(gutter.size(), ' ') + " | " + style.wrap("01;32", caret) +
         "\n";
}

std::string renderOne(const Diagnostic& d, const Style& style) {
  std::string s = (d.line > 0 ? style.wrap("01", locus(d)) + " " : "") +
                  style.wrap(severityColour(d.severity), std::string(severityWord(d.severity)) + ":") + " " +
                  escapeText(d.message) + "\n";
  if (d.line > 0) s += sourceWithCaret(d, style);
  return s;
}

}  // namespace

std::string Diagnostic::str() const {
  return (line > 0 ? locus(*this) + " " : "") + severityWord(severity) + ": " + escapeText(message);
}

std::string Diagnostic::render(bool color) const {
  Style style{color};
  std::string s;
  for (size_t k = 0; k < includedFrom.size(); ++k)
    s += std::string(k == 0 ? "In file included from " : "                 from ") +
         escapeText(includedFrom[k]) + (k + 1 == includedFrom.size() ? ":\n" : ",\n");
  s += renderOne(*this, style);
  for (const Diagnostic& n : notes) s += renderOne(n, style);
  return s;
}

}  // namespace tal::text
