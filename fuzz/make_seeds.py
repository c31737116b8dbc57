#!/usr/bin/env python3
"""Writes a seed corpus for the fuzz target: one small program per opcode row,
with operands of every kind, so that the fuzzer starts from inputs that load
and run every instruction. (fuzz/seed.sh adds the assembled program tests.)

    make_seeds.py OPCODES_DEF OUT_DIR
"""
import os
import re
import struct
import sys


def int_enc(n):
    """The integer encoding (counts, variable numbers)."""
    if 8 <= n <= 255 or n == 0:
        return bytes([n])
    if n < 0:
        m = -n
        if m <= 0xFF:
            return bytes([5, m])
        if m <= 0xFFFF:
            return bytes([6]) + struct.pack('<H', m)
        return bytes([7]) + struct.pack('<I', m & 0xFFFFFFFF)
    if n <= 0xFF:
        return bytes([1, n])
    if n <= 0xFFFF:
        return bytes([2]) + struct.pack('<H', n)
    return bytes([3]) + struct.pack('<i', n)


def val_int(n):
    """An integer in the value encoding (always tagged)."""
    if 0 <= n <= 0xFF:
        return bytes([1, n])
    if -0xFF <= n < 0:
        return bytes([5, -n])
    return bytes([3]) + struct.pack('<i', n)


def val_atom(x):
    return bytes([4]) + struct.pack('<f', x)


def val_seq(*items):
    return bytes([8]) + int_enc(len(items)) + b''.join(items)


def program(nvars, routines, main):
    """routines: list of instruction lists for routines 1..N; main: routine 0."""
    out = int_enc(nvars) + int_enc(len(routines))
    for r in routines + [main]:
        out += int_enc(len(r)) + b''.join(r)
    return out


def rows(path):
    """The opcode rows, derived from the instruction list as the machine derives
    them: one row per combination of kinds of the non-destination slots, the
    lowest slot changing fastest."""
    text = open(path).read()
    pat = r'^TAL_OP\((\d+), (\w+), (\w+), (\w+), (\w+), '
    for m in re.finditer(pat, text, re.M):
        first, name, roles = int(m.group(1)), m.group(2), [m.group(3), m.group(4), m.group(5)]
        used = [r for r in roles if r != 'NONE']
        free = [j for j, r in enumerate(used) if r != 'DST']
        for combo in range(1 << len(free)):
            kinds = ['IMM' if r == 'DST' else None for r in used]
            for bit, j in enumerate(free):
                kinds[j] = 'VAR' if (combo >> bit) & 1 else 'IMM'
            kinds += ['NONE'] * (3 - len(kinds))
            yield first + combo, name, len(used), kinds


def main():
    defs, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    values = [val_int(2), val_atom(2.5), val_seq(val_int(1), val_atom(0.5), val_seq(val_int(3))), val_seq()]
    setup = [bytes([0]) + val_int(3),  # setrv v3
             bytes([1]) + val_int(1) + val_seq(val_int(1), val_int(2), val_seq(val_int(3))),  # mov v1, {1,2,{3}}
             bytes([1]) + val_int(2) + val_int(2)]  # mov v2, 2
    tail = [bytes([103]) + int_enc(1), bytes([106]) + val_int(1), bytes([99])]  # push v1; oscall 1; end
    count = 0
    for op, name, nargs, kinds in rows(defs):
        for variant, operand in enumerate(values):
            ins = bytes([op])
            for j in range(nargs):
                if kinds[j] == 'VAR':
                    ins += int_enc(2 if j == 1 else 1)
                elif j == 0 and name not in ('CE', 'CNE', 'CL', 'CG', 'CLE', 'CGE', 'CMP', 'EQU', 'CALL',
                                             'JMP', 'CJMP', 'ERR', 'PUSH', 'OSCALL', 'ISINTEGER',
                                             'ISATOM', 'ISSEQUENCE'):
                    ins += val_int(1)  # a destination
                elif name in ('JMP', 'CJMP') and j == 0:
                    ins += val_int(5)
                elif name == 'CALL':
                    ins += val_int(1)
                elif name == 'OSCALL':
                    ins += val_int(1 + variant % 2)
                else:
                    ins += operand
            routines = [[bytes([0]) + val_int(3), bytes([90])]]  # routine 1: setrv v3; ret
            data = program(3, routines, setup + [bytes([102]) + val_int(1), ins] + tail)
            with open(os.path.join(out, 'op%03d-%d.bin' % (op, variant)), 'wb') as f:
                f.write(data)
            count += 1
    # A counting loop, a call and a growing sequence.
    loop = program(3, [[bytes([30]) + val_int(1) + val_int(7), bytes([90])]], [
        bytes([0]) + val_int(3),
        bytes([1]) + val_int(1) + val_seq(),
        bytes([1]) + val_int(2) + val_int(5),
        bytes([91]) + val_int(1),                  # 4: call 1
        bytes([13]) + val_int(2) + val_int(1),     # sub v2, 1
        bytes([97]) + val_int(4) + int_enc(2),     # cjmp 4, v2
        bytes([103]) + int_enc(1), bytes([106]) + val_int(1), bytes([99])])
    with open(os.path.join(out, 'loop.bin'), 'wb') as f:
        f.write(loop)
    print('%d seeds in %s' % (count + 1, out))


if __name__ == '__main__':
    main()
