// fib: naive recursive fibonacci.
#include <cstdio>
#include <cstdlib>

// Each k above 1 makes two further calls; a smaller k returns itself.
static int fib(int k) {
  return k < 2 ? k : fib(k - 1) + fib(k - 2);
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 35;
  std::printf("%d\n", fib(n));
}
