#pragma once
// Reading the files that `.include` names, as every tool reads its input
// (runtime/input.h, in counted memory), with a bound of its own; a regular
// file only, never a device or a FIFO, which a text may name.
#include <cstdint>
#include <string>

namespace tal::text {

// Which file a path names, to recognise one file under two names (an
// include cycle through "a.tasm" and "./a.tasm", or a link).
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  bool known = false;
  bool operator==(const FileIdentity& o) const {
    return known && o.known && device == o.device && inode == o.inode;
  }
};

// The identity of an existing file, or an unknown one.
FileIdentity identityOf(const std::string& path);

// Reads a regular file of at most maxBytes bytes whole into text. False
// with `reason` in words when it cannot ("No such file or directory", "not
// a regular file", "larger than N bytes").
bool readSourceFile(const std::string& path, size_t maxBytes, std::string& text, FileIdentity& identity,
                    std::string& reason);

}  // namespace tal::text
