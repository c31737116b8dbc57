#pragma once
// For unit tests of operations that end the process: while a StopCapture is
// alive, the machine's standard output is collected instead of written, and
// every end (exit, abort, out of memory) throws Stopped instead of ending.
#include <cstddef>
#include <string>

#include "runtime/output.h"
#include "runtime/stop.h"

namespace tal::stopcapture {

struct Stopped {
  StopKind kind;
};

inline std::string& collected() {
  static std::string text;
  return text;
}

class StopCapture {
 public:
  StopCapture() {
    collected().clear();
    setOutputSink([](const char* p, size_t n) { collected().append(p, n); });
    setStopHook([](StopKind kind, int) { throw Stopped{kind}; });
  }
  ~StopCapture() {
    setStopHook(nullptr);
    setOutputSink(nullptr);
  }
  StopCapture(const StopCapture&) = delete;
  StopCapture& operator=(const StopCapture&) = delete;

  // What was printed since the last call, and start again.
  std::string take() {
    outFlush();
    std::string s = collected();
    collected().clear();
    return s;
  }
};

}  // namespace tal::stopcapture
