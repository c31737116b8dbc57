// How a run of the machine ends: the Stop, thrown.
#include "runtime/stop.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tal {

void stop(StopKind kind, int32_t code, const char* printed, const char* message) {
  Stop s;
  s.kind = kind;
  s.code = code;
  // Longer text is cut, not refused: at most 399 characters of the printed line and 255 of the
  // message are kept.
  std::snprintf(s.printed, sizeof s.printed, "%s", printed);
  std::snprintf(s.message, sizeof s.message, "%s", message);
  throw s;
}

void fatalReported(const char* printed, const char* message) {
  stop(StopKind::Fault, 0, printed, message);
}

void fatal(const char* fmt, ...) {
  char printed[400];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(printed, sizeof printed, fmt, ap);
  va_end(ap);
  char message[256];
  // The line may outgrow the message: 300 characters are cut to 255, leaving a byte for the null.
  size_t n = std::min(std::strlen(printed), sizeof message - 1);
  std::memcpy(message, printed, n);
  // Testing n first keeps an empty line from reading message[-1].
  if (n && message[n - 1] == '\n') --n;
  message[n] = '\0';
  fatalReported(printed, message);
}

void outOfMemory() {
  stop(StopKind::OutOfMemory, 0, "", kOutOfMemoryMessage);
}

}  // namespace tal
