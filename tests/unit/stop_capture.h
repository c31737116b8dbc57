#pragma once
// For unit tests: what a machine prints, collected instead of written, and
// the Stop an operation ends with.
#include <cstddef>
#include <string>

#include "machine/machine.h"
#include "runtime/output.h"
#include "runtime/stop.h"

namespace tal::stopcapture {

class OutputCapture {
 public:
  explicit OutputCapture(Machine& m) : m_(m) { m.out.setSink(collect, &text_, false); }
  ~OutputCapture() { m_.out.setSink(nullptr, nullptr, false); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // What was printed since the last call, and start again.
  std::string take() {
    m_.out.flush();
    std::string s;
    s.swap(text_);
    return s;
  }

 private:
  static void collect(void* context, Output& out) {
    static_cast<std::string*>(context)->append(out.data(), out.size());
    out.clear();
  }
  Machine& m_;
  std::string text_;
};

// The Stop that f ends with; a Stop of kind End with "did not stop" as its
// message when it returns.
template <class F>
Stop stopOf(F f) {
  try {
    f();
  } catch (const Stop& s) {
    return s;
  }
  return Stop{StopKind::End, 0, "", "did not stop"};
}

}  // namespace tal::stopcapture
