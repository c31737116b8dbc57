// build: a vector of 1,000,000 elements built one element at a time, then
// summed by index, done `rounds` times.
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int n = 1000000;
  int total = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> s;
    for (int i = 1; i <= n; ++i) s.push_back(i % 1000);
    int sum = 0;
    for (size_t k = 0; k < s.size(); ++k) sum += s[k];
    total = (total + sum) % 1000003;
  }
  std::printf("%d\n", total);
}
