// mandel: the Mandelbrot set on a size x size grid over [-2, 0.5] x [-1.25, 1.25];
// prints the number of points that stay inside for 100 iterations.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  int size = argc > 1 ? std::atoi(argv[1]) : 700;
  const int maxiter = 100;
  double step = 2.5 / size;
  int inside = 0;
  for (int y = 0; y < size; ++y) {
    double ci = y * step - 1.25;
    for (int x = 0; x < size; ++x) {
      double cr = x * step - 2.0;
      double zr = 0.0, zi = 0.0;
      bool escaped = false;
      for (int k = 0; k < maxiter; ++k) {
        double zr2 = zr * zr, zi2 = zi * zi;
        if (zr2 + zi2 > 4.0) {
          escaped = true;
          break;
        }
        zi = 2.0 * zr * zi + ci;
        zr = zr2 - zi2 + cr;
      }
      if (!escaped) ++inside;
    }
  }
  std::printf("%d\n", inside);
}
