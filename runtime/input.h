#pragma once
// Opening the one input file of a tool. "-" is standard input. Anything else
// must be a regular file: a directory, a FIFO, a device or a socket is
// refused at once (a FIFO with no writer would block, a device may never
// end), with the reason in words, as strerror gives it where it can.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tal {

// The input, open for reading in binary mode, or null with `reason` set
// ("No such file or directory", "Is a directory", "not a regular file").
FILE* openInput(const char* path, std::string& reason);

// Closes what openInput opened (standard input stays open).
void closeInput(FILE* f);

// Reads all that is left of f. False with `reason` set on a read error.
bool readAll(FILE* f, std::vector<uint8_t>& bytes, std::string& reason);

// The input's name in messages: "standard input" for "-".
inline std::string inputName(const char* path) {
  return std::string(path) == "-" ? "standard input" : path;
}

}  // namespace tal
