# build: a list of 1,000,000 elements built one element at a time, then
# summed by index, done `rounds` times.
import sys


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    n = 1000000
    total = 0
    for _ in range(rounds):
        s = []
        for i in range(1, n + 1):
            s.append(i % 1000)
        acc = 0
        for k in range(len(s)):
            acc += s[k]
        total = (total + acc) % 1000003
    print(total)


main()
