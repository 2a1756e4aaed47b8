#!/usr/bin/env python3
"""Writes encoder/entropy/cavlc_tables.cpp from the table files in tests/data/cavlc/.

Usage: tools/gen_cavlc_tables.py [source root]   (default: the parent of tools/)

The encoder reads no files at run time, so the tables are compiled in; the
output is committed, and cavlc_test checks it against the same files.
"""
import os
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data", "cavlc")
OUT = os.path.join(ROOT, "encoder", "cavlc_tables.cpp")


def rows(name):
    with open(os.path.join(DATA, name)) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                yield [int(v) for v in line.split()]


def check_prefix_free(codes, what):
    words = ["{:0{}b}".format(c, n) for n, c in codes if n]
    for a in words:
        for b in words:
            if a is not b and b.startswith(a):
                sys.exit("%s: %s is a prefix of %s" % (what, a, b))


def vlc(entry):
    n, c = entry
    return "{%d, %d}" % (c, n)


def vlc_array(name, dims, get):
    """An initialiser for a vlc_t array of two or three dimensions."""
    lines = []
    if len(dims) == 2:
        for i in range(dims[0]):
            lines.append("    {" + ", ".join(vlc(get(i, j)) for j in range(dims[1])) + "},")
    else:
        for i in range(dims[0]):
            lines.append("    {")
            for j in range(dims[1]):
                lines.append("        {" + ", ".join(vlc(get(i, j, k)) for k in range(dims[2])) + "},")
            lines.append("    },")
    return "const vlc_t %s%s = {\n%s\n};\n" % (name, "".join("[%d]" % d for d in dims), "\n".join(lines))


def main():
    out = []

    # coeff_token, Table 9-5.
    classes = {0: 0, 2: 1, 4: 2, 8: 3, -1: 4, -2: 5}
    token = [[[(0, 0)] * 17 for _ in range(4)] for _ in range(6)]
    for nc, t1, total, n, c in rows("cavlc_coeff_token.txt"):
        token[classes[nc]][t1][total] = (n, c)
    for k in range(6):
        check_prefix_free([token[k][t][n] for t in range(4) for n in range(17)], "coeff_token class %d" % k)
    out.append(vlc_array("cavlc_coeff_token", (6, 4, 17), lambda i, j, k: token[i][j][k]))

    # total_zeros, Tables 9-7, 9-8 and 9-9.
    for name, fname, count in (("cavlc_total_zeros_4x4", "cavlc_total_zeros_4x4.txt", 16),
                               ("cavlc_total_zeros_2x2", "cavlc_total_zeros_chromadc_2x2.txt", 4),
                               ("cavlc_total_zeros_2x4", "cavlc_total_zeros_chromadc_2x4.txt", 8)):
        table = [[(0, 0)] * count for _ in range(count - 1)]
        for tz_index, zeros, n, c in rows(fname):
            table[tz_index - 1][zeros] = (n, c)
        for i, row in enumerate(table):
            check_prefix_free(row, "%s TotalCoeff %d" % (name, i + 1))
        out.append(vlc_array(name, (count - 1, count), lambda i, j, t=table: t[i][j]))

    # run_before, Table 9-10.
    run = [[(0, 0)] * 15 for _ in range(7)]
    for zeros_left, run_before, n, c in rows("cavlc_run_before.txt"):
        run[zeros_left - 1][run_before] = (n, c)
    for i, row in enumerate(run):
        check_prefix_free(row, "run_before zerosLeft %d" % (i + 1))
    out.append(vlc_array("cavlc_run_before", (7, 15), lambda i, j: run[i][j]))

    # coded_block_pattern to codeNum, Table 9-4.
    for name, fname, count in (("cavlc_cbp_to_code", "cbp_to_codenum_ca12.txt", 48),
                               ("cavlc_cbp_to_code_luma", "cbp_to_codenum_ca03.txt", 16)):
        table = [[None] * count, [None] * count]
        for cbp, intra, inter in rows(fname):
            table[0][cbp] = intra
            table[1][cbp] = inter
        for col in table:
            if None in col or sorted(col) != list(range(count)):
                sys.exit("%s: not a permutation" % fname)
        body = "\n".join("    {" + ", ".join(str(v) for v in col) + "}," for col in table)
        out.append("const uint8_t %s[2][%d] = {\n%s\n};\n" % (name, count, body))

    # B mb_type, Table 7-14: pred codes 0 L0, 1 L1, 2 Bi map to list masks 1, 2, 3.
    lists = {0: 1, 1: 2, 2: 3}
    shapes = {(16, 16): 0, (16, 8): 1, (8, 16): 2}
    b_type = [[[-1] * 4 for _ in range(4)] for _ in range(3)]
    for mb_type, parts, pred0, pred1, w, h in rows("mb_types_b.txt"):
        if parts == 1:
            b_type[0][lists[pred0]][lists[pred0]] = mb_type
        elif parts == 2:
            b_type[shapes[(w, h)]][lists[pred0]][lists[pred1]] = mb_type
    body = "\n".join("    {" + ", ".join("{" + ", ".join(str(v) for v in r) + "}" for r in s) + "},"
                     for s in b_type)
    out.append("const int8_t cavlc_b_mb_type[3][4][4] = {\n%s\n};\n" % body)

    # Sub-macroblock types, Tables 7-17 and 7-18.
    sub_shapes = {(8, 8): 0, (8, 4): 1, (4, 8): 2, (4, 4): 3}
    p_sub = [-1] * 4
    for sub_type, parts, pred, w, h in rows("sub_mb_types_p.txt"):
        p_sub[sub_shapes[(w, h)]] = sub_type
    out.append("const int8_t cavlc_p_sub_mb_type[4] = {%s};\n" % ", ".join(str(v) for v in p_sub))
    b_sub = [[-1] * 4 for _ in range(4)]
    for sub_type, parts, pred, w, h in rows("sub_mb_types_b.txt"):
        if pred == 3:
            for shape in range(4):
                b_sub[shape][0] = sub_type
        else:
            b_sub[sub_shapes[(w, h)]][lists[pred]] = sub_type
    body = "\n".join("    {" + ", ".join(str(v) for v in r) + "}," for r in b_sub)
    out.append("const int8_t cavlc_b_sub_mb_type[4][4] = {\n%s\n};\n" % body)

    text = ("// CAVLC constant tables (H.264 Tables 7-14, 7-17, 7-18, 9-4, 9-5, 9-7 to 9-10).\n"
            "// Generated by tools/gen_cavlc_tables.py from tests/data/cavlc/; do not edit.\n"
            "#include \"encoder/entropy/cavlc_tables.h\"\n\n" + "\n".join(out))
    with open(OUT, "w") as f:
        f.write(text)


main()
