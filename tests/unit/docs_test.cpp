// docs/instruction-set.md carries the table of every instruction, its
// opcodes and its formula, as the instruction list gives them: this test
// generates the table from the list and compares it with the page. Pages
// that show a file of the tree whole (a block after "<!-- file: PATH -->")
// must show it as it is.
#include <gtest/gtest.h>

#include <filesystem>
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

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Docs, FilesShownWholeAreTheFiles) {
  const std::string marker = "<!-- file: ";
  int shown = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TAL_SOURCE_DIR "/docs")) {
    if (entry.path().extension() != ".md") continue;
    std::string page = readFile(entry.path().string());
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
      size_t nameEnd = page.find(" -->\n", at);
      ASSERT_NE(nameEnd, std::string::npos);
      std::string name = page.substr(at + marker.size(), nameEnd - at - marker.size());
      size_t open = page.find("```\n", nameEnd);
      ASSERT_EQ(open, nameEnd + 5) << entry.path() << ": no block right after the marker of " << name;
      size_t close = page.find("\n```\n", open);
      ASSERT_NE(close, std::string::npos) << name;
      std::string block = page.substr(open + 4, close + 1 - (open + 4));
      EXPECT_EQ(block, readFile(TAL_SOURCE_DIR "/" + name)) << entry.path() << " shows " << name;
      ++shown;
    }
  }
  EXPECT_GT(shown, 0);
}

}  // namespace
