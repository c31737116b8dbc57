#!/usr/bin/env python3
"""Checks the generated TextMate grammar: every pattern compiles, and lines
of the text form get the scopes an editor should show. A small tokenizer
applies the grammar as TextMate does within one line: at each place the
rule whose match starts first (the first rule among equals) wins.

    grammar.py GRAMMAR.json SOURCE_DIR
"""
import json
import re
import sys

grammar = json.load(open(sys.argv[1]))
source = sys.argv[2]
failures = []


def rules_of(node):
    """The rules a pattern list stands for, includes resolved."""
    out = []
    for r in node:
        if 'include' in r:
            target = grammar['repository'][r['include'][1:]]
            out += rules_of(target['patterns']) if 'patterns' in target and 'begin' not in target else [target]
        else:
            out.append(r)
    return out


top = rules_of(grammar['patterns'])
for r in top:
    for key in ('match', 'begin', 'end'):
        if key in r:
            re.compile(r[key])  # raises on a pattern Python's engine cannot read


def tokens(line):
    """[(text, scope)] for one line."""
    out, pos = [], 0
    while pos < len(line):
        best = None
        for r in top:
            m = re.compile(r.get('match') or r['begin']).search(line, pos)
            if m and m.end() > m.start() and (best is None or m.start() < best[0].start()):
                best = (m, r)
        if not best:
            break
        m, r = best
        if 'begin' in r:  # a string: runs to its end
            end = re.compile(r['end'])
            p = m.end()
            while p < len(line):
                if line[p] == '\\':
                    p += 2
                    continue
                e = end.match(line, p)
                if e and e.end() > e.start():
                    p = e.end()
                    break
                p += 1
            out.append((line[m.start():p], r['name']))
            pos = p
            continue
        if 'captures' in r:
            for k, c in r['captures'].items():
                if m.group(int(k)):
                    out.append((m.group(int(k)), c['name']))
        else:
            out.append((m.group(0), r['name']))
        pos = m.end()
    return out


def expect(line, text, scope):
    got = [s for t, s in tokens(line) if t.strip() == text]
    if scope not in got:
        failures.append('%r: %r is %s, not %s' % (line, text, got or 'unscoped', scope))


def expect_none(line, scope):
    for t, s in tokens(line):
        if s == scope:
            failures.append('%r: %r is %s' % (line, t, s))


# Every opcode row, as the disassembler writes it: each mnemonic is one.
for line in open(source + '/tests/golden/forms.dis'):
    line = line.rstrip('\n')
    m = re.match(r'    ([a-z]+)\b', line)
    if m:
        expect(line, m.group(1), 'keyword.other.mnemonic.tal')
        expect(line, line[line.index(';'):], 'comment.line.semicolon.tal')

expect('loop:   add count, v3 ; more', 'loop', 'entity.name.label.tal')
expect('loop:   add count, v3 ; more', 'add', 'keyword.other.mnemonic.tal')
expect('loop:   add count, v3 ; more', 'v3', 'variable.language.tal')
expect('        ADD I, 1', 'ADD', 'keyword.other.mnemonic.tal')
expect('end:', 'end', 'entity.name.label.tal')
expect_none('end:', 'keyword.other.mnemonic.tal')
expect('tick:   say "T minus ", n', 'say', 'entity.name.function.macro.tal')
expect('tick:   say "T minus ", n', '"T minus "', 'string.quoted.double.tal')
expect('        push "a;b\\"c"', '"a;b\\"c"', 'string.quoted.double.tal')
expect_none('        push "a;b\\"c"', 'comment.line.semicolon.tal')
expect("        add itoa.d, '0'", "'0'", 'string.quoted.single.tal')
expect_none('        add itoa.d, 1', 'variable.language.tal')
for number in ('-7', '0x1F', '2.5', '1e10', '-inf', 'nan', 'atom:0x3F800000'):
    expect('        push ' + number, number, 'constant.numeric.tal' if number[0] in '-0123456789' and 'x' not in number and 'inf' not in number
           else 'constant.numeric.integer.hexadecimal.tal' if number.startswith('0x')
           else 'constant.numeric.float.tal' if number.startswith('atom') else 'constant.language.tal')
expect('.routine show 1', '.routine', 'keyword.control.directive.tal')
expect('.routine show 1', 'show', 'entity.name.function.routine.tal')
expect('.VAR count 1', 'count', 'variable.other.tal')
expect('.const COUNT 5', 'COUNT', 'variable.other.constant.tal')
expect('.macro say text, n', 'say', 'entity.name.function.macro.tal')
expect('.macro say text, n', 'text, n', 'variable.parameter.tal')
expect('.include "lib/text.tasm"', '.include', 'keyword.control.directive.tal')
expect('.endm', '.endm', 'keyword.control.directive.tal')
expect('# a comment', '# a comment', 'comment.line.number-sign.tal')

for f in failures:
    print('FAIL: ' + f)
sys.exit(1 if failures else 0)
