// sieve: the sieve of Eratosthenes up to 1,000,000, done `rounds` times;
// prints the total of the prime counts.
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int n = 1000000;
  int total = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<char> flags(n + 1, 1);  // flags[0] unused
    flags[1] = 0;
    for (int i = 2; i * i <= n; ++i)
      if (flags[i])
        for (int j = i * i; j <= n; j += i) flags[j] = 0;
    int count = 0;
    for (int k = 1; k <= n; ++k)
      if (flags[k]) ++count;
    total += count;
  }
  std::printf("%d\n", total);
}
