// The C API (include/tal/tal.h) over the machine's C++ core: a program is
// the checked bytes of a program file, a machine a Machine with its native
// code. No exception passes out of a function of the API: each ends in a
// status or a result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/debuginfo.h"
#include "engine/describe.h"
#include "engine/loader.h"
#include "engine/loop.h"
#include "engine/native/native.h"
#include "include/tal/tal.h"
#include "runtime/input.h"
#include "runtime/memory.h"
#include "runtime/output.h"
#include "runtime/stop.h"

// Turns calls from C into loads and runs of the C++ machine. A load keeps the program's bytes in a
// tal_program once a scratch machine has accepted them; tal_machine_new loads those bytes again
// into a machine with its own heap and variables. tal_machine_run then passes through runOnce,
// which picks native code or the interpreter, and copies the outcome into the caller's result. The
// running flag ties the calls together: a run claims it, and the setters refuse to change a
// machine while it is held.
static_assert(TAL_VERSION_MAJOR == TAL_PROJECT_VERSION_MAJOR &&
                  TAL_VERSION_MINOR == TAL_PROJECT_VERSION_MINOR &&
                  TAL_VERSION_PATCH == TAL_PROJECT_VERSION_PATCH,
              "tal.h's version is the project's (CMakeLists.txt)");

// The heap is declared before the bytes because they are built on it, and members are destroyed in
// reverse order.
struct tal_program {
  tal::Heap heap;  // holds the bytes, within the load's memory limit
  tal::InputBytes bytes{heap};
  std::string warning;
};

struct tal_machine {
  tal::Machine m;
  tal::native::Code code;
  // The tier asked for, not the one used: runOnce falls back to the interpreter when native code
  // is unsupported or fails to compile.
  tal_tier tier = TAL_TIER_NATIVE;
  // The image's instruction targets are the code's (compiled for it, and
  // no interpreter has run since), and whether it counts a budget.
  bool compiled = false;
  bool counting = false;
  bool started = false;  // a run has been made: the next one restarts
  tal_write_fn write = nullptr;
  void* writeContext = nullptr;
  // Claimed by tal_machine_run with an atomic exchange; the setters only read it.
  std::atomic<bool> running{false};
};

namespace {

using tal::StopKind;

// Cuts the text to fit and ends it with a zero byte: with size 8, a text of 10 bytes keeps its
// first 7. With size 0 nothing is written, not even the zero.
void copyText(char* to, size_t size, const std::string& text) {
  if (size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// Hands the status back so that callers can report and return in one expression. The diagnostic is
// optional, and it is written on failure only.
tal_status failed(tal_diagnostic* d, tal_status status, const std::string& message) {
  if (d) {
    d->status = status;
    copyText(d->message, sizeof d->message, message);
  }
  return status;
}

size_t limitOf(size_t bytes) {
  return bytes == TAL_HOST_MEMORY ? tal::hostMemoryLimit() : bytes;
}

// The bytes of a regular file after routine 0, as the debug section's
// reader takes them, kept behind the program's.
struct SectionBytes {
  int fd;
  // Offset from the start of the file of the next byte to read; readSection moves it on.
  uint64_t at;
  tal::InputBytes* kept;
};

// Reads until n bytes are in or the file ends, so a short count means the end. pread takes its own
// offset and leaves the descriptor's position alone.
size_t readSection(void* source, uint8_t* p, size_t n) {
  auto& s = *static_cast<SectionBytes*>(source);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(s.fd, p + got, n - got, static_cast<off_t>(s.at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw tal::ReadError{errno};
    if (r == 0) break;
    got += static_cast<size_t>(r);
    s.at += static_cast<uint64_t>(r);
  }
  // A full heap is thrown as ENOMEM, which tal_program_load_file tells apart from a real read
  // error.
  if (!s.kept->append(p, got)) throw tal::ReadError{ENOMEM};
  return got;
}

// Checks the program's bytes by loading them into a machine of their own
// (without its variables, which each machine makes), and keeps the
// section's warning.
tal_status check(tal_program& p, size_t limit, tal_diagnostic* d) {
  tal::Machine scratch;
  scratch.heap.setLimit(limit);
  tal::LoadOptions options;
  options.variables = false;
  try {
    tal::loadProgram(scratch, p.bytes.data(), p.bytes.size(), true, options);
  } catch (const tal::LoadError& e) {
    return failed(d, TAL_ERROR_MALFORMED, e.describe());
  } catch (const tal::Stop&) {
    return failed(d, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage);
  }
  // Copied into the program, since the scratch machine is gone on return.
  p.warning = std::string(tal::debugWarning(scratch));
  return TAL_OK;
}

// Takes over p: it is deleted on failure and handed to the caller on success. On failure *out
// keeps the null that the load functions stored first.
tal_status finishLoad(tal_program* p, tal_status status, tal_program** out) {
  if (status != TAL_OK) {
    delete p;
    return status;
  }
  *out = p;
  return TAL_OK;
}

void writeToHost(void* context, tal::Output& out) {
  auto& t = *static_cast<tal_machine*>(context);
  // Stays in place if the writer throws before returning a value, so the output is then marked as
  // failed.
  int error = EIO;
  try {
    error = t.write(t.writeContext, out.data(), out.size());
  } catch (...) {  // a C++ host's writer that throws has failed
  }
  if (error == 0)
    out.clear();
  else
    out.fail(error);
}

tal_end endOf(StopKind kind) {
  switch (kind) {
    case StopKind::End:
      return TAL_END_END;
    case StopKind::Error:
      return TAL_END_ERROR;
    case StopKind::Fault:
      return TAL_END_FAULT;
    case StopKind::OutOfMemory:
      return TAL_END_OUT_OF_MEMORY;
    case StopKind::CallDepth:
      return TAL_END_CALL_DEPTH;
    case StopKind::Budget:
      return TAL_END_BUDGET;
    case StopKind::Interrupt:
      return TAL_END_INTERRUPT;
    case StopKind::OutputFailed:
      return TAL_END_OUTPUT_FAILED;
  }
  // Reached only by a value outside the cases above, which counts as a fault.
  return TAL_END_FAULT;
}

// Prepares the machine, chooses the tier and runs once; native tells the caller which tier ran.
tal::Result runOnce(tal_machine& t, bool& native) {
  tal::Machine& m = t.m;
  if (t.started) m.restart();
  // Set before the run, so that one left by an exception still makes the next call restart the
  // machine.
  t.started = true;
  native = false;
  if (t.tier == TAL_TIER_NATIVE && tal::native::supported()) {
    bool counting = m.budget != tal::kNoBudget;
    // Code is reused while the kind of budget stays the same: going from 1000 to 2000 instructions
    // keeps it, going from kNoBudget to 1000 compiles anew. After a failed compile, the next
    // native run tries again.
    if (!t.compiled || t.counting != counting) {
      t.compiled = t.code.compile(m, tal::native::Options(), nullptr);
      t.counting = counting;
    }
    if (t.compiled) {
      native = true;
      return t.code.run(m);
    }
  }
  t.compiled = false;  // the interpreter sets every instruction's target
  return tal::interpret(m);
}

}  // namespace

extern "C" {

const char* tal_version(void) {
  return TAL_VERSION;
}

tal_status tal_program_load_bytes(const void* bytes, size_t size, size_t memory_limit, tal_program** program,
                                  tal_diagnostic* diagnostic) {
  if (!program) return failed(diagnostic, TAL_ERROR_ARGUMENT, "no place for the program");
  *program = nullptr;
  // A null pointer with size 0 passes here and is judged by check as an empty program.
  if (!bytes && size > 0) return failed(diagnostic, TAL_ERROR_ARGUMENT, "no bytes");
  auto* p = new (std::nothrow) tal_program;
  if (!p) return failed(diagnostic, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage);
  size_t limit = limitOf(memory_limit);
  p->heap.setLimit(limit);
  tal_status status = TAL_OK;
  try {
    if (!p->bytes.append(static_cast<const uint8_t*>(bytes), size))
      status = failed(diagnostic, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage);
    else
      status = check(*p, limit, diagnostic);
  } catch (...) {
    status = failed(diagnostic, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage);
  }
  return finishLoad(p, status, program);
}

tal_status tal_program_load_file(const char* path, size_t memory_limit, tal_program** program,
                                 tal_diagnostic* diagnostic) {
  if (!program) return failed(diagnostic, TAL_ERROR_ARGUMENT, "no place for the program");
  *program = nullptr;
  if (!path) return failed(diagnostic, TAL_ERROR_ARGUMENT, "no file name");
  auto* p = new (std::nothrow) tal_program;
  if (!p) return failed(diagnostic, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage);
  size_t limit = limitOf(memory_limit);
  p->heap.setLimit(limit);
  tal_status status = TAL_OK;
  FILE* f = nullptr;
  try {
    std::string reason;
    f = tal::openInput(path, reason);
    if (!f) {
      status = failed(diagnostic, TAL_ERROR_OPEN, "Can't open " + tal::inputName(path) + ": " + reason);
    } else {
      // Read as `run` reads it, keeping the program's bytes; then the
      // section's, as its reader takes them from a regular file.
      tal::Machine scratch;
      scratch.heap.setLimit(limit);
      tal::LoadOptions options;
      options.variables = false;
      options.keep = &p->bytes;
      int fd = fileno(f);
      off_t at = ::lseek(fd, 0, SEEK_CUR);  // where readFile starts (standard input may be further on)
      // end counts from at, not from the start of the file. With at 100, end 40 and a file of 200
      // bytes, size is 100, the section starts at offset 140 and 60 bytes are left for it.
      size_t end = tal::readFile(scratch, f, options);
      struct stat st;
      // On a pipe lseek fails and at is -1, so this step is skipped.
      if (at >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > at) {
        uint64_t size = static_cast<uint64_t>(st.st_size - at);
        if (end <= size) {
          SectionBytes section{fd, static_cast<uint64_t>(at) + end, &p->bytes};
          tal::loadDebugSectionFrom(scratch, readSection, &section, size - end);
        }
      }
      p->warning = std::string(tal::debugWarning(scratch));
    }
  } catch (const tal::LoadError& e) {
    status = failed(diagnostic, TAL_ERROR_MALFORMED, e.describe());
  } catch (const tal::ReadError& e) {
    status = e.error == ENOMEM ? failed(diagnostic, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage)
                               : failed(diagnostic, TAL_ERROR_READ,
                                        "Can't read " + tal::inputName(path) + ": " + std::strerror(e.error));
  } catch (...) {
    status = failed(diagnostic, TAL_ERROR_MEMORY, tal::kOutOfMemoryMessage);
  }
  // Stands after the handlers so that the file is closed on failure as well.
  if (f) tal::closeInput(f);
  return finishLoad(p, status, program);
}

const char* tal_program_warning(const tal_program* program) {
  // The pointer is into the program's own string and is good only until the program is freed.
  return program && !program->warning.empty() ? program->warning.c_str() : nullptr;
}

void tal_program_free(tal_program* program) {
  delete program;
}

tal_status tal_machine_new(const tal_program* program, size_t memory_limit, tal_machine** machine) {
  if (!machine) return TAL_ERROR_ARGUMENT;
  *machine = nullptr;
  if (!program) return TAL_ERROR_ARGUMENT;
  auto* t = new (std::nothrow) tal_machine;
  if (!t) return TAL_ERROR_MEMORY;
  t->m.heap.setLimit(limitOf(memory_limit));
  try {
    // Unlike the check at load time, this makes the variables too, under this machine's own limit,
    // so memory can run out here for a program that loaded well.
    tal::loadProgram(t->m, program->bytes.data(), program->bytes.size());
  } catch (const tal::LoadError&) {  // checked when the program was loaded
    delete t;
    return TAL_ERROR_MALFORMED;
  } catch (...) {
    delete t;
    return TAL_ERROR_MEMORY;
  }
  *machine = t;
  return TAL_OK;
}

void tal_machine_free(tal_machine* machine) {
  if (!machine) return;
  // Flushed while the machine is still whole, because writeToHost finds the host's writer through
  // it.
  machine->m.out.flush();
  delete machine;
}

tal_status tal_machine_set_output(tal_machine* machine, tal_write_fn write, void* context) {
  if (!machine) return TAL_ERROR_ARGUMENT;
  if (machine->running.load()) return TAL_ERROR_BUSY;
  machine->write = write;
  machine->writeContext = context;
  try {
    if (write)
      machine->m.out.setSink(writeToHost, machine, false);
    else
      machine->m.out.setSink(nullptr, nullptr, false);
  } catch (...) {  // what the old output held could not be written out
  }
  return TAL_OK;
}

tal_status tal_machine_set_memory_limit(tal_machine* machine, size_t bytes) {
  if (!machine) return TAL_ERROR_ARGUMENT;
  if (machine->running.load()) return TAL_ERROR_BUSY;
  machine->m.heap.setLimit(limitOf(bytes));
  return TAL_OK;
}

tal_status tal_machine_set_call_depth(tal_machine* machine, int32_t calls) {
  // The argument is checked before the running flag, so a bad depth is reported as such even
  // during a run.
  if (!machine || calls < 1 || calls > tal::kCallDepthCeiling) return TAL_ERROR_ARGUMENT;
  if (machine->running.load()) return TAL_ERROR_BUSY;
  machine->m.maxCallDepth = calls;
  return TAL_OK;
}

tal_status tal_machine_set_budget(tal_machine* machine, uint64_t instructions) {
  if (!machine) return TAL_ERROR_ARGUMENT;
  if (machine->running.load()) return TAL_ERROR_BUSY;
  machine->m.budget = instructions;
  return TAL_OK;
}

tal_status tal_machine_set_tier(tal_machine* machine, tal_tier tier) {
  // A C caller can pass any integer as the enum, hence the test of both values. Native is accepted
  // even where it is unsupported.
  if (!machine || (tier != TAL_TIER_NATIVE && tier != TAL_TIER_INTERPRETER)) return TAL_ERROR_ARGUMENT;
  if (machine->running.load()) return TAL_ERROR_BUSY;
  machine->tier = tier;
  return TAL_OK;
}

int tal_native_available(void) {
  return tal::native::supported() ? 1 : 0;
}

void tal_machine_interrupt(tal_machine* machine) {
  // Does not look at the running flag, since a run in progress is what it is meant to reach.
  if (machine) machine->m.interrupt();
}

// TAL_OK says that a run was made, not that it went well: how it ended is in result->end, even
// when an exception cut it short.
tal_status tal_machine_run(tal_machine* machine, tal_result* result) {
  if (!machine || !result) return TAL_ERROR_ARGUMENT;
  // Tests and claims in one step, so of two calls at once one runs and the other returns busy with
  // its result untouched.
  if (machine->running.exchange(true)) return TAL_ERROR_BUSY;
  tal::Result r;
  bool native = false;
  try {
    r = runOnce(*machine, native);
  } catch (...) {  // memory for the run's own bookkeeping, or a host's exception
    r = tal::Result{};
    r.kind = StopKind::OutOfMemory;
    r.status = tal::exitStatus(r.kind);
    r.message = tal::kOutOfMemoryMessage;
  }
  result->end = endOf(r.kind);
  result->exit_status = r.status;
  result->code = r.code;
  result->routine = r.routine;
  // Counted from 1 for the host, with 0 for no place: index 4 becomes 5, and tal_result_place
  // takes the 1 off again.
  result->instruction = r.routine >= 0 ? r.index + 1 : 0;
  copyText(result->message, sizeof result->message, r.message);
  result->native = native ? 1 : 0;
  machine->running.store(false);
  return TAL_OK;
}

// Returns the full length even if buf is too small: a text of 20 bytes with size 8 stores 7 and
// returns 20. A null buf just asks for the length, and 0 means there is no place to show.
size_t tal_result_place(const tal_machine* machine, const tal_result* result, char* buf, size_t size) {
  std::string text;
  if (machine && result && result->routine >= 0) {
    try {
      text = tal::placeText(machine->m, result->routine, result->instruction - 1);
    } catch (...) {
      text.clear();
    }
  }
  if (buf) copyText(buf, size, text);
  return text.size();
}

}  // extern "C"
