// fannkuch: fannkuch-redux on the permutations of 1..n. Each permutation is
// flipped (its first k elements reversed, k being the first element) until 1
// comes first; prints the checksum (flip counts added for even and subtracted
// for odd permutations, in the order generated) and the largest flip count.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

static int flips(const std::vector<int>& perm, std::vector<int>& scratch) {
  scratch = perm;
  int count = 0;
  for (int k = scratch[0]; k != 0; k = scratch[0]) {
    std::reverse(scratch.begin(), scratch.begin() + k + 1);
    ++count;
  }
  return count;
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<int> perm(n), count(n), scratch(n);
  std::iota(perm.begin(), perm.end(), 0);
  int checksum = 0, maxFlips = 0, permCount = 0;
  int r = n;
  for (;;) {
    for (; r != 1; --r) count[r - 1] = r;
    int f = flips(perm, scratch);
    maxFlips = std::max(maxFlips, f);
    checksum += permCount % 2 == 0 ? f : -f;
    // the next permutation: rotate the first r + 1 elements while their counter runs out
    for (;;) {
      if (r == n) {
        std::printf("%d\nPfannkuchen(%d) = %d\n", checksum, n, maxFlips);
        return 0;
      }
      std::rotate(perm.begin(), perm.begin() + 1, perm.begin() + r + 1);
      if (--count[r] > 0) break;
      ++r;
    }
    ++permCount;
  }
}
