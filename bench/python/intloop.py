# intloop: a counted integer loop doing add, multiply and remainder.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50000000
    acc = 0
    for i in range(1, n + 1):
        acc = (acc * 31 + i) % 1000003
    print(acc)


main()
