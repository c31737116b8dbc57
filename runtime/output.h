#pragma once
// The standard output of one machine: one buffer for everything it prints,
// written out through its sink when full, at the end of each run, line by
// line where the sink asks for it (a terminal), and on demand.
//
// The sink writes the buffer out. The default one writes to file descriptor
// 1 with the one write loop (writeAll), line by line when that is a
// terminal; a host gives its own (a callback of the C API, a tool that
// captures the output, `run`'s writer that stopping signals cannot tear).
// A write that fails is for good: the sink says so (fail), nothing more is
// written, and the program ends at its next line (lineEnd throws the
// OutputFailed stop).
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace tal {

class Output {
 public:
  // Writes out.data()[0..out.size()) and then marks it written (clear), or
  // reports a failure (fail); called with a buffer that holds something.
  using Sink = void (*)(void* context, Output& out);

  Output();  // the default sink
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A null sink restores the default. `lines`: written out at each line end.
  // What the buffer holds goes to the old sink first.
  void setSink(Sink to, void* context, bool lines);
  Sink sink() const { return sink_; }
  void* sinkContext() const { return context_; }
  bool lines() const { return lines_; }

  void bytes(const char* p, size_t n);
  void put(char c) {
    if (used_ == room_) makeRoom();
    buffer_[used_++] = c;
  }
  void integer(int32_t v);  // "%d"
  void atom(double v);      // "%f"
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void formatV(const char* fmt, va_list ap);
  // A line end, written out at once when the sink asks for lines; then,
  // when a write has failed, the OutputFailed stop (runtime/stop.h): the
  // print service and the warnings end each of their lines here.
  void lineEnd();
  // The OutputFailed stop when a write has failed; nothing otherwise.
  void checkFailed();
  void flush();

  // For sinks: what is to be written, and the marks of its fate.
  const char* data() const { return buffer_; }
  size_t size() const { return used_; }
  void clear() { used_ = 0; }
  // A write failed for good with this errno: nothing more is written.
  void fail(int error);
  // The errno of the first failed write, or 0.
  int error() const { return error_; }

  static constexpr size_t kBufferSize = 1 << 16;

 private:
  // Writes the buffer out, or makes it: kBufferSize bytes of the host's
  // memory, apart, as a machine may live on a small stack, and made at the
  // first byte, so that making an Output (a machine, a reset) never throws.
  void makeRoom();

  char* buffer_ = nullptr;
  size_t room_ = 0;  // kBufferSize once the buffer is made
  size_t used_ = 0;
  Sink sink_;
  void* context_ = nullptr;
  bool lines_;
  int error_ = 0;
};

// Writes all n bytes to the descriptor, waiting (poll) while one left
// non-blocking by whoever gave it would block, going on after EINTR; false
// (errno set) when a write fails. Every writer of the machine and its tools
// uses this one loop. `before`, when given, sees the bytes still to write
// before each write (a host's check for a signal that came meanwhile).
bool writeAll(int fd, const char* p, size_t n, void (*before)(const char* p, size_t n) = nullptr);

}  // namespace tal
