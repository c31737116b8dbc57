// spectral: the spectral norm of the infinite matrix A, a(i, j) =
// 1 / ((i + j) (i + j + 1) / 2 + i + 1) counted from 0, cut to n x n, by ten
// steps of the power method on A'A; prints it with nine decimals
// (1.274219991 for n = 100).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

static double a(int i, int j) {
  return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1);
}

static void mulAv(const std::vector<double>& v, std::vector<double>& out) {
  const int n = static_cast<int>(v.size());
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += a(i, j) * v[j];
    out[i] = sum;
  }
}

static void mulAtv(const std::vector<double>& v, std::vector<double>& out) {
  const int n = static_cast<int>(v.size());
  for (int i = 0; i < n; ++i) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += a(j, i) * v[j];
    out[i] = sum;
  }
}

static void mulAtAv(const std::vector<double>& v, std::vector<double>& out, std::vector<double>& tmp) {
  mulAv(v, tmp);
  mulAtv(tmp, out);
}

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::vector<double> u(n, 1.0), v(n), tmp(n);
  for (int k = 0; k < 10; ++k) {
    mulAtAv(u, v, tmp);
    mulAtAv(v, u, tmp);
  }
  double vBv = 0.0, vv = 0.0;
  for (int i = 0; i < n; ++i) {
    vBv += u[i] * v[i];
    vv += v[i] * v[i];
  }
  std::printf("%0.9f\n", std::sqrt(vBv / vv));
}
