#include "tools/text/sourcefile.h"

#include <sys/stat.h>

#include "runtime/input.h"
#include "tools/text/files.h"

namespace tal::text {

FileIdentity identityOf(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true};
}

bool readSourceFile(const std::string& path, size_t maxBytes, std::string& text, FileIdentity& identity,
                    std::string& reason) {
  // "-" is standard input to the reader; as a file name it is the file "-".
  std::string name = path == "-" ? "./-" : path;
  // A regular file only: a text may name a FIFO that no one writes, or a
  // device that never ends.
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    reason = S_ISDIR(st.st_mode) ? "Is a directory" : "not a regular file";
    return false;
  }
  InputBytes bytes(toolHeap());
  switch (readWholeInput(name.c_str(), bytes, reason, maxBytes)) {
    case ReadStatus::Ok:
      break;
    case ReadStatus::CannotOpen:
    case ReadStatus::CannotRead:
      return false;
    case ReadStatus::TooLarge:
      reason = "larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    case ReadStatus::OutOfMemory:
      reason = "it does not fit in memory";
      return false;
  }
  identity = identityOf(name);
  text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace tal::text
