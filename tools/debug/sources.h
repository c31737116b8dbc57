#pragma once
// The source files run-debug shows: those the debug section names, looked
// for beside the program file first, then in the folders given (directory
// DIR, -d DIR; the last given first), then as the section names them
// (relative to the current folder, as the assembler was given them). A
// source file is untrusted: only a regular file of at most kMaxSourceBytes
// is read (a FIFO would hold the session, a device may never end,
// /dev/stdin would take the commands).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tal::debug {

constexpr size_t kMaxSourceBytes = size_t{16} << 20;

// The program file, whose folder is looked in first ("-": the current one).
void setProgramFile(const std::string& path);

// Adds DIR before the folders given so far; "" when it is a folder, else
// why not ("No such file or directory", "not a folder"), and nothing is
// added.
std::string addSourceFolder(const std::string& dir);

// The order in which sources are looked for, in words, for `directory`.
std::string sourceSearchText();

// The text of the section's source file `file`, read at its first use; null
// with `why` set when it can't be shown ("run-debug: Can't find ...").
// `where` gets the path it was read from.
const std::string* sourceText(int32_t file, std::string& why, std::string* where = nullptr);

// The lines first..last of a text (1-based), each without its line end (a
// "\r" before it dropped too), as far as the text has them.
std::vector<std::string> sourceLines(const std::string& text, int32_t first, int32_t last);

}  // namespace tal::debug
