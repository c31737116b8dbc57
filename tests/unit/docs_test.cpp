// docs/instruction-set.md carries the table of every instruction, its
// opcodes and its formula, as the instruction list gives them: this test
// generates the table from the list and compares it with the page.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/ops.h"

using namespace tal;

namespace {

constexpr const char* kBegin = "<!-- instruction table: generated from engine/opcodes.def -->\n";
constexpr const char* kEnd = "<!-- end of instruction table -->\n";

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// One line per instruction: its form, its opcodes with their operand kinds
// (i immediate, v variable, for the slots that take both), its formula.
std::string generatedTable() {
  std::ostringstream out;
  out << "| Instruction | Opcodes | Formula |\n|---|---|---|\n";
  for (const InstructionInfo& in : instructions) {
    out << "| `" << lower(in.name) << (*in.operands ? " " : "") << in.operands << "` | ";
    bool firstRow = true;
    for (const Opcode& row : opcodes) {
      if (instructions[row.instruction].name != in.name) continue;
      out << (firstRow ? "" : ", ") << (&row - opcodes.begin());
      std::string kinds;
      for (int j = 0; j < row.nargs; ++j)
        if (!isDestinationRole(in.roles[j]))
          kinds += std::string(kinds.empty() ? "" : ",") + (row.argtypes[j] == VAR ? "v" : "i");
      if (!kinds.empty()) out << " (" << kinds << ")";
      firstRow = false;
    }
    std::string formula = in.formula;
    for (size_t p = 0; (p = formula.find('|', p)) != std::string::npos; p += 2) formula.replace(p, 1, "\\|");
    out << " | " << formula << " |\n";
  }
  return out.str();
}

TEST(Docs, InstructionTableMatchesTheList) {
  std::ifstream f(TAL_SOURCE_DIR "/docs/instruction-set.md");
  ASSERT_TRUE(f) << "docs/instruction-set.md";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string page = ss.str();
  size_t b = page.find(kBegin), e = page.find(kEnd);
  ASSERT_NE(b, std::string::npos) << "no generated table in the page";
  ASSERT_NE(e, std::string::npos);
  b += std::string(kBegin).size();
  EXPECT_EQ(page.substr(b, e - b), generatedTable()) << "replace the table in docs/instruction-set.md with:\n"
                                                     << generatedTable();
}

}  // namespace
