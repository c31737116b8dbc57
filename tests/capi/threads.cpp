// Several machines at once, each on a thread of its own, through the C API:
// four threads make machines for the programs given (one program shared by
// them all, then one each), run each twice under both tiers, and every
// run must print and end exactly as the same program run alone. Under
// ThreadSanitizer (.ci/tsan) this is the check that machines share no
// state.
//
//   capi_threads PROGRAM.bin...
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "include/tal/tal.h"

namespace {

int collect(void* context, const char* bytes, size_t size) {
  static_cast<std::string*>(context)->append(bytes, size);
  return 0;
}

// What a run gave: its output, then its end, status, code, message and place.
std::string runOnce(tal_machine* m, tal_tier tier) {
  std::string out;
  tal_machine_set_output(m, collect, &out);
  tal_machine_set_tier(m, tier);
  tal_result r;
  if (tal_machine_run(m, &r) != TAL_OK) return "the run was refused";
  char place[256];
  tal_result_place(m, &r, place, sizeof place);
  out += "end " + std::to_string(r.end) + " status " + std::to_string(r.exit_status) + " code " +
         std::to_string(r.code) + " " + r.message + " @" + place + "\n";
  tal_machine_set_output(m, nullptr, nullptr);
  return out;
}

// Makes a machine for p and runs it twice under each tier; each run's text
// must be `expected`.
bool runAll(const tal_program* p, const std::string& expected, const char* name) {
  tal_machine* m = nullptr;
  if (tal_machine_new(p, 64 << 20, &m) != TAL_OK) {
    std::fprintf(stderr, "%s: no machine\n", name);
    return false;
  }
  tal_machine_set_budget(m, 5000000);
  bool same = true;
  for (tal_tier tier : {TAL_TIER_NATIVE, TAL_TIER_INTERPRETER, TAL_TIER_INTERPRETER, TAL_TIER_NATIVE}) {
    std::string got = runOnce(m, tier);
    if (got != expected) {
      std::fprintf(stderr, "%s (tier %d): a run beside others differs from the run alone:\n%s\n---\n%s\n",
                   name, static_cast<int>(tier), got.c_str(), expected.c_str());
      same = false;
    }
  }
  tal_machine_free(m);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<tal_program*> programs;
  std::vector<std::string> alone;
  for (int i = 1; i < argc; ++i) {
    tal_program* p = nullptr;
    tal_diagnostic d;
    if (tal_program_load_file(argv[i], TAL_HOST_MEMORY, &p, &d) != TAL_OK) {
      std::fprintf(stderr, "%s: %s\n", argv[i], d.message);
      return 1;
    }
    tal_machine* m = nullptr;
    if (tal_machine_new(p, 64 << 20, &m) != TAL_OK) return 1;
    tal_machine_set_budget(m, 5000000);
    programs.push_back(p);
    alone.push_back(runOnce(m, TAL_TIER_INTERPRETER));
    tal_machine_free(m);
  }
  if (programs.empty()) {
    std::fputs("usage: capi_threads PROGRAM.bin...\n", stderr);
    return 2;
  }
  constexpr int kThreads = 4;
  bool ok = true;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    std::vector<char> same(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        size_t k = round == 0 ? 0 : static_cast<size_t>(t) % programs.size();
        same[static_cast<size_t>(t)] = runAll(programs[k], alone[k], argv[k + 1]) ? 1 : 0;
      });
    for (std::thread& th : threads) th.join();
    for (char s : same) ok = ok && s;
  }
  for (tal_program* p : programs) tal_program_free(p);
  if (!ok) return 1;
  std::printf("%d machines at once on %zu programs: every run as the run alone\n", kThreads, programs.size());
  return 0;
}
