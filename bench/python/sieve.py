# sieve: the sieve of Eratosthenes up to 1,000,000, done `rounds` times;
# prints the total of the prime counts.
import sys


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    n = 1000000
    total = 0
    for _ in range(rounds):
        flags = [True] * (n + 1)  # flags[0] unused
        flags[1] = False
        i = 2
        while i * i <= n:
            if flags[i]:
                for j in range(i * i, n + 1, i):
                    flags[j] = False
            i += 1
        count = 0
        for k in range(1, n + 1):
            if flags[k]:
                count += 1
        total += count
    print(total)


main()
