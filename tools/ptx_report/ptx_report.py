#!/usr/bin/env python3
"""Static instruction counts of the trial-factoring kernels' squaring loops.

Reads PTX files (nvcc -ptx) and, for every kernel entry, finds the smallest
loop (a label and a later branch back to it) that holds at least MIN_MULS
multiply instructions: that is the square-and-reduce loop.  Prints, per
kernel, the loop's instruction count and its multiplies, and the whole
kernel's instruction count.

usage: ptx_report.py file.ptx [file.ptx ...]
"""
import re
import sys

MIN_MULS = 12
label_re = re.compile(r'^(\$L__BB\d+_\d+):')
branch_re = re.compile(r'\bbra(?:\.uni)?\s+(\$L__BB\d+_\d+);')
entry_re = re.compile(r'^\.visible \.entry (\S+?)\(')


def is_instruction(line):
    s = line.strip()
    if not s or s.startswith('//') or s.startswith('.') or s in ('{', '}', ')', '('):
        return False
    if label_re.match(s):
        return False
    return s.endswith(';')


def kernels(lines):
    name, body = None, []
    depth = 0
    for line in lines:
        m = entry_re.match(line)
        if m:
            name, body, depth = m.group(1), [], 0
            continue
        if name is None:
            continue
        body.append(line)
        depth += line.count('{') - line.count('}')
        if line.startswith('}') and depth <= 0:
            yield name, body
            name = None


def report(name, body):
    labels = {}
    for i, line in enumerate(body):
        m = label_re.match(line.strip())
        if m:
            labels[m.group(1)] = i
    best = None
    for i, line in enumerate(body):
        m = branch_re.search(line)
        if not m or m.group(1) not in labels or labels[m.group(1)] > i:
            continue
        region = body[labels[m.group(1)]:i + 1]
        insns = [l for l in region if is_instruction(l)]
        muls = sum(1 for l in insns if re.search(r'\b(mul|mad|madc)\.', l))
        if muls >= MIN_MULS and (best is None or len(insns) < best[0]):
            best = (len(insns), muls)
    total = sum(1 for l in body if is_instruction(l))
    if best:
        print(f'{name:40s} loop {best[0]:4d} instructions ({best[1]:3d} multiplies), kernel {total:5d}')
    else:
        print(f'{name:40s} no squaring loop,                       kernel {total:5d}')


for path in sys.argv[1:]:
    with open(path) as f:
        for name, body in kernels(f.read().splitlines()):
            report(name, body)
