# strings: a string of 600,000 characters built from words and single
# characters, read back one character at a time, done `rounds` times; prints
# the last string, then the checksum of the character codes.
import sys


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    n = 100000
    total = 0
    s = ""
    for _ in range(rounds):
        parts = []
        for i in range(1, n + 1):
            parts.append("word")
            parts.append(chr(97 + i % 26))
            parts.append(" ")
        s = "".join(parts)
        acc = 0
        for ch in s:
            acc += ord(ch)
        total = (total + acc) % 1000003
    sys.stdout.write(s + "\n")
    print(total)


main()
