// strings: a string of 600,000 characters built from words and single
// characters, read back one byte at a time, done `rounds` times; prints the
// last string, then the checksum of the bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int n = 100000;
  int total = 0;
  std::string s;
  for (int r = 0; r < rounds; ++r) {
    s.clear();
    s.shrink_to_fit();  // start from an empty string, as the other versions do
    for (int i = 1; i <= n; ++i) {
      s += "word";
      s += static_cast<char>(97 + i % 26);
      s += ' ';
    }
    int sum = 0;
    for (size_t k = 0; k < s.size(); ++k) sum += static_cast<unsigned char>(s[k]);
    total = (total + sum) % 1000003;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::printf("%d\n", total);
}
