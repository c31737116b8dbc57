// intloop: a counted integer loop doing add, multiply and remainder.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 50000000;
  int acc = 0;
  for (int i = 1; i <= n; ++i) acc = (acc * 31 + i) % 1000003;
  std::printf("%d\n", acc);
}
