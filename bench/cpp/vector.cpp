// vector: whole-array arithmetic on arrays of 10,000 integers, repeated:
// a = a + b (array with array), a = a * 3 and a = a % 1009 (array with scalar).
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int n = 10000;
  std::vector<int> a(n), b(n);
  for (int i = 1; i <= n; ++i) {
    a[i - 1] = i % 1009;
    b[i - 1] = i * 7 % 1000;
  }
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < n; ++i) a[i] += b[i];
    for (int i = 0; i < n; ++i) a[i] *= 3;
    for (int i = 0; i < n; ++i) a[i] %= 1009;
  }
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += a[i];
  std::printf("%d\n", sum);
}
