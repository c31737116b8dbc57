# mandel: the Mandelbrot set on a size x size grid over [-2, 0.5] x [-1.25, 1.25];
# prints the number of points that stay inside for 100 iterations.
import sys


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 700
    maxiter = 100
    step = 2.5 / size
    inside = 0
    for y in range(size):
        ci = y * step - 1.25
        for x in range(size):
            cr = x * step - 2.0
            zr = zi = 0.0
            for _ in range(maxiter):
                zr2 = zr * zr
                zi2 = zi * zi
                if zr2 + zi2 > 4.0:
                    break
                zi = 2.0 * zr * zi + ci
                zr = zr2 - zi2 + cr
            else:
                inside += 1
    print(inside)


main()
