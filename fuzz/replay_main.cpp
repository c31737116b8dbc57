// Replays inputs through the fuzz harness (fuzz_run.cpp) without libFuzzer,
// so that findings kept as regression tests run in every build, the
// sanitizer build included. Each argument is a program file, or a directory
// whose files are all replayed. A finding aborts (the harness's own checks)
// or is reported by the sanitizers; a clean replay exits 0.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  std::printf("replayed %s (%zu bytes)\n", p.c_str(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  bool ok = argc > 1;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) ok = replay(e.path()) && ok;
    } else {
      ok = replay(p) && ok;
    }
  }
  return ok ? 0 : 1;
}
