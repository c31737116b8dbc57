# vector: whole-list arithmetic on lists of 10,000 integers, repeated:
# a = a + b (list with list), a = a * 3 and a = a % 1009 (list with scalar).
import sys


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    n = 10000
    a = [i % 1009 for i in range(1, n + 1)]
    b = [i * 7 % 1000 for i in range(1, n + 1)]
    for _ in range(rounds):
        a = [x + y for x, y in zip(a, b)]
        a = [x * 3 for x in a]
        a = [x % 1009 for x in a]
    print(sum(a))


main()
