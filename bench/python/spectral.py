# spectral: the spectral norm of the infinite matrix A, a(i, j) =
# 1 / ((i + j) (i + j + 1) / 2 + i + 1) counted from 0, cut to n x n, by ten
# steps of the power method on A'A; prints it with nine decimals
# (1.274219991 for n = 100). The sums are plain loops: sum() of floats
# compensates its rounding from Python 3.12 on, and every system here must
# add in the same order.
import math
import sys


def a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)


def mul_av(v):
    out = []
    for i in range(len(v)):
        s = 0.0
        for j, vj in enumerate(v):
            s += a(i, j) * vj
        out.append(s)
    return out


def mul_atv(v):
    out = []
    for i in range(len(v)):
        s = 0.0
        for j, vj in enumerate(v):
            s += a(j, i) * vj
        out.append(s)
    return out


def mul_atav(v):
    return mul_atv(mul_av(v))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    u = [1.0] * n
    for _ in range(10):
        v = mul_atav(u)
        u = mul_atav(v)
    vbv = vv = 0.0
    for ui, vi in zip(u, v):
        vbv += ui * vi
        vv += vi * vi
    print(f"{math.sqrt(vbv / vv):.9f}")


main()
