// The C API (include/tal/tal.h) as an embedder uses it: loads that fail
// with their diagnostic, every kind of end as a result with its place, the
// limits, the output through the host, a second run from a fresh state,
// interrupts, and calls refused while the machine runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "include/tal/tal.h"
#include "tools/text/assembler.h"

namespace {

struct Captured {
  std::string text;
  int failWith = 0;  // the error the writer reports, once past failAfter bytes
  size_t failAfter = SIZE_MAX;
  tal_machine* machine = nullptr;  // for calls made from inside a run
  tal_status reentered = TAL_OK;
};

int capture(void* context, const char* bytes, size_t size) {
  auto& c = *static_cast<Captured*>(context);
  if (c.machine) {
    tal_result inner;
    c.reentered = tal_machine_run(c.machine, &inner);
  }
  if (c.text.size() + size > c.failAfter) return c.failWith;
  c.text.append(bytes, size);
  return 0;
}

std::vector<uint8_t> assembled(const std::string& text, bool debug = false) {
  tal::text::AssembleResult a = tal::text::assemble(text, "prog.tasm");
  EXPECT_TRUE(a.ok) << text;
  std::vector<uint8_t> bytes = a.bytes;
  if (debug) bytes.insert(bytes.end(), a.debug.begin(), a.debug.end());
  return bytes;
}

// A program, a machine for it with its output captured, and runs of it.
class Embedded : public ::testing::Test {
 protected:
  void load(const std::string& text, bool debug = false, size_t limit = TAL_HOST_MEMORY) {
    std::vector<uint8_t> bytes = assembled(text, debug);
    tal_diagnostic d;
    ASSERT_EQ(tal_program_load_bytes(bytes.data(), bytes.size(), limit, &program_, &d), TAL_OK) << d.message;
    ASSERT_EQ(tal_machine_new(program_, limit, &machine_), TAL_OK);
    ASSERT_EQ(tal_machine_set_output(machine_, capture, &out_), TAL_OK);
  }
  void TearDown() override {
    tal_machine_free(machine_);
    tal_program_free(program_);
  }
  tal_result run(tal_tier tier = TAL_TIER_NATIVE) {
    EXPECT_EQ(tal_machine_set_tier(machine_, tier), TAL_OK);
    tal_result r;
    EXPECT_EQ(tal_machine_run(machine_, &r), TAL_OK);
    return r;
  }
  std::string place(const tal_result& r) {
    char buf[256];
    size_t n = tal_result_place(machine_, &r, buf, sizeof buf);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
  }

  tal_program* program_ = nullptr;
  tal_machine* machine_ = nullptr;
  Captured out_;
};

TEST(EmbeddedLoad, FailuresAreValuesWithTheLoadersDiagnostic) {
  tal_program* p = reinterpret_cast<tal_program*>(1);
  tal_diagnostic d;
  const uint8_t bad[] = {0x01, 0x00, 0x01, 0x01, 0x72};  // V = 1, N = 0, one instruction, opcode 114
  EXPECT_EQ(tal_program_load_bytes(bad, sizeof bad, TAL_HOST_MEMORY, &p, &d), TAL_ERROR_MALFORMED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(d.status, TAL_ERROR_MALFORMED);
  EXPECT_EQ(std::string(d.message).rfind("Malformed program file at byte ", 0), 0u) << d.message;

  EXPECT_EQ(tal_program_load_file("/nonexistent/prog.bin", TAL_HOST_MEMORY, &p, &d), TAL_ERROR_OPEN);
  EXPECT_EQ(std::string(d.message), "Can't open /nonexistent/prog.bin: No such file or directory");
  EXPECT_EQ(tal_program_load_file("/", TAL_HOST_MEMORY, &p, &d), TAL_ERROR_OPEN);
  EXPECT_EQ(tal_program_load_bytes(nullptr, 3, TAL_HOST_MEMORY, &p, &d), TAL_ERROR_ARGUMENT);
  EXPECT_EQ(tal_program_load_bytes(bad, sizeof bad, TAL_HOST_MEMORY, nullptr, nullptr), TAL_ERROR_ARGUMENT);

  // A program whose variables do not fit the machine's memory limit: the
  // program loads (it holds none), the machine does not.
  const uint8_t vars[] = {0x03, 0x80, 0x96, 0x98, 0x00, 0x00, 0x01, 0x01, 0x63};  // V = 10^7; end
  ASSERT_EQ(tal_program_load_bytes(vars, sizeof vars, 1 << 20, &p, &d), TAL_OK) << d.message;
  tal_machine* m = reinterpret_cast<tal_machine*>(1);
  EXPECT_EQ(tal_machine_new(p, 1 << 20, &m), TAL_ERROR_MEMORY);
  EXPECT_EQ(m, nullptr);
  tal_program_free(p);
}

// A file is read as `run` reads it, its debug section with it: the place
// of a fault names the routine and the source line.
TEST(EmbeddedLoad, AFileWithItsDebugSection) {
  tal::text::AssembleResult a = tal::text::assemble(
      ".vars 1\n.routine main\n        mov v1, 1\n        pop v1\n        end\n", "p.tasm");
  ASSERT_TRUE(a.ok);
  char path[] = "/tmp/capi_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  std::fwrite(a.bytes.data(), 1, a.bytes.size(), f);
  std::fwrite(a.debug.data(), 1, a.debug.size(), f);
  std::fputs("trailing bytes are no part of the program", f);
  std::fclose(f);
  tal_program* p = nullptr;
  tal_diagnostic d;
  ASSERT_EQ(tal_program_load_file(path, TAL_HOST_MEMORY, &p, &d), TAL_OK) << d.message;
  std::remove(path);
  EXPECT_EQ(tal_program_warning(p), nullptr);
  tal_machine* m = nullptr;
  ASSERT_EQ(tal_machine_new(p, TAL_HOST_MEMORY, &m), TAL_OK);
  tal_program_free(p);  // the machine keeps what it needs
  Captured out;
  tal_machine_set_output(m, capture, &out);
  tal_result r;
  ASSERT_EQ(tal_machine_run(m, &r), TAL_OK);
  EXPECT_EQ(r.end, TAL_END_FAULT);
  EXPECT_EQ(out.text, "pop from an empty value stack (routine 0, instruction 2)\n");
  char buf[128];
  tal_result_place(m, &r, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "p.tasm:4:9: routine main, instruction 2 (pop v1)");
  tal_machine_free(m);
}

// Every end, under both tiers alike: its kind, status, code, message and
// place, and the output before it.
TEST_F(Embedded, EveryEndIsAResult) {
  struct Case {
    const char* text;
    tal_end end;
    int status;
    int32_t code;
    const char* message;
    int32_t routine, instruction;
    const char* output;
    const char* place;
  } cases[] = {
      {".routine main\n push 7\n oscall 1\n end\n", TAL_END_END, 0, 0, "", -1, 0, "7\n", ""},
      {".vars 1\n.routine main\n mov v1, 42\n err v1\n", TAL_END_ERROR, 0, 42, "", -1, 0, "Error: 42\n", ""},
      {".vars 3\n.routine main\n mov v1, {1, 2, 3}\n movsi v2, v1, 4\n end\n", TAL_END_FAULT, 134, 0,
       "Can't movsi index 4, size 3", 0, 2, "Can't movsi index 4, size 3\n",
       "routine 0, instruction 2 (movsi v2, v1, 4)"},
      {".routine main\n call 1\n.routine f\n call 1\n", TAL_END_CALL_DEPTH, 134, 0,
       "call stack overflow at depth 100", 1, 1,
       "call stack overflow at depth 100 (routine 1, instruction 1)\n", "routine 1, instruction 1 (call 1)"},
      {".vars 1\n.routine main\nl: add v1, 1\n jmp l\n", TAL_END_BUDGET, 134, 0, "step limit of 1001 reached",
       0, 2, "", "routine 0, instruction 2 (jmp L1)"},
      {".vars 1\n.routine main\n mov v1, {0}\nl: concen v1, v1\n jmp l\n", TAL_END_OUT_OF_MEMORY, 255, 0,
       "Virtual memory exceeded in `new'", 0, 2, "", "routine 0, instruction 2 (concen v1, v1)"},
      {".routine main\n push 1\n", TAL_END_FAULT, 134, 0, "ran past the last instruction of the routine", 0,
       2, "ran past the last instruction of the routine (routine 0, instruction 2)\n",
       "routine 0, instruction 2 (after the last instruction)"},
  };
  for (const Case& c : cases) {
    for (tal_tier tier : {TAL_TIER_NATIVE, TAL_TIER_INTERPRETER}) {
      load(c.text, false, 4 << 20);
      tal_machine_set_call_depth(machine_, 100);
      tal_machine_set_budget(machine_, 1001);
      tal_result r = run(tier);
      EXPECT_EQ(r.end, c.end) << c.text;
      EXPECT_EQ(r.exit_status, c.status) << c.text;
      EXPECT_EQ(r.code, c.code) << c.text;
      EXPECT_EQ(std::string(r.message), c.message) << c.text;
      EXPECT_EQ(r.routine, c.routine) << c.text;
      EXPECT_EQ(r.instruction, c.instruction) << c.text;
      EXPECT_EQ(out_.text, c.output) << c.text;
      EXPECT_EQ(place(r), c.place) << c.text;
      EXPECT_EQ(r.native, tier == TAL_TIER_NATIVE ? tal_native_available() : 0);
      TearDown();
      machine_ = nullptr;
      program_ = nullptr;
      out_ = Captured();
    }
  }
}

// A second run starts afresh: the same output, the random numbers from the
// seed again, the variables 0; under either tier, and after switching.
TEST_F(Embedded, EachRunStartsAfresh) {
  load(
      ".vars 2\n.routine main\n add v1, 1\n push v1\n oscall 1\n rand v2, 1000\n push v2\n oscall 1\n"
      " push v2\n end\n");
  tal_result first = run();
  std::string once = out_.text;
  for (tal_tier tier : {TAL_TIER_NATIVE, TAL_TIER_INTERPRETER, TAL_TIER_NATIVE}) {
    out_.text.clear();
    tal_result again = run(tier);
    EXPECT_EQ(again.end, TAL_END_END);
    EXPECT_EQ(out_.text, once);
  }
  EXPECT_EQ(first.end, TAL_END_END);
  EXPECT_EQ(once.substr(0, 2), "1\n");
}

// A writer that fails ends the program at its next line; a writer that
// runs the machine again, or sets its limits, is refused: it is running.
TEST_F(Embedded, TheHostsOutput) {
  load(".routine main\nl: push \"line\"\n oscall 1\n jmp l\n");
  out_.failWith = 28;  // ENOSPC
  out_.failAfter = 100;
  tal_machine_set_budget(machine_, 1000000);
  tal_result r = run();
  EXPECT_EQ(r.end, TAL_END_OUTPUT_FAILED);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.code, 28);
  EXPECT_EQ(out_.text.size() % 5, 0u);

  TearDown();
  out_ = Captured();
  load(".routine main\n push 1\n oscall 1\n end\n");
  out_.machine = machine_;
  r = run();
  EXPECT_EQ(r.end, TAL_END_END);
  EXPECT_EQ(out_.reentered, TAL_ERROR_BUSY);
  EXPECT_EQ(out_.text, "1\n");
}

// An interrupt asked before a run stops it before its first instruction,
// once; the next run goes to its end.
TEST_F(Embedded, AnInterruptBeforeTheRun) {
  load(".routine main\n push 1\n oscall 1\n end\n");
  tal_machine_interrupt(machine_);
  tal_result r = run();
  EXPECT_EQ(r.end, TAL_END_INTERRUPT);
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(r.routine, 0);
  EXPECT_EQ(r.instruction, 1);
  EXPECT_EQ(out_.text, "");
  EXPECT_EQ(run().end, TAL_END_END);
  EXPECT_EQ(out_.text, "1\n");
}

TEST(EmbeddedArguments, NullAndOutOfRangeAreRefused) {
  EXPECT_EQ(tal_machine_new(nullptr, 0, nullptr), TAL_ERROR_ARGUMENT);
  EXPECT_EQ(tal_machine_set_call_depth(nullptr, 5), TAL_ERROR_ARGUMENT);
  EXPECT_EQ(tal_machine_set_tier(nullptr, TAL_TIER_NATIVE), TAL_ERROR_ARGUMENT);
  tal_result r;
  EXPECT_EQ(tal_machine_run(nullptr, &r), TAL_ERROR_ARGUMENT);
  tal_machine_interrupt(nullptr);
  tal_machine_free(nullptr);
  tal_program_free(nullptr);
  EXPECT_EQ(tal_program_warning(nullptr), nullptr);
  EXPECT_EQ(std::string(tal_version()), std::to_string(TAL_VERSION_MAJOR) + "." +
                                            std::to_string(TAL_VERSION_MINOR) + "." +
                                            std::to_string(TAL_VERSION_PATCH));
}

}  // namespace
