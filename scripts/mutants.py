#!/usr/bin/env python3
"""A mutation run over the core: each mutant is one small change to one line
of flasher/ flash/ image/ controllers/ common/ verreader/, built in a scratch
build folder and tested with `ctest -L host`. A mutant that builds and passes
every host test is a survivor: printed with its place and its change.

Run through scripts/mutants.sh (see docs/testing.md, "The protocol in virtual time, and the mutation run")."""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

CORE_FOLDERS = ["flasher", "flash", "image", "controllers", "common", "verreader"]
# The driver: its neighbouring statements are swapped.
DRIVER_FILES = ["flasher/ZORNAVEX.cpp", "verreader/TALMOR.cpp"]
COLOURS = {
    "kBlack": "kBlue", "kBlue": "kBlack", "kRed": "kLightRed", "kLightGrey": "kWhite",
    "kLightCyan": "kWhite", "kLightRed": "kYellow", "kYellow": "kWhite", "kWhite": "kYellow",
}
COMPARISONS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
ARITHMETIC = {"+": "-", "-": "+", "+=": "-=", "-=": "+=", "++": "--", "--": "++"}

STRING_RE = re.compile(r'"(?:[^"\\\n]|\\.)*"')
CHAR_RE = re.compile(r"'(?:[^'\\\n]|\\.)+'")
INT_RE = re.compile(r"(?<![\w.])(0[xX][0-9A-Fa-f]+|\d+)([uUlL]*)(?![\w.])")
DELAY_RE = re.compile(r"\bdelay\(\s*$")
COLOUR_RE = re.compile(r"\b(" + "|".join(COLOURS) + r")\b")
# Binary operators with a blank on each side (the code's style), so that
# `->`, `<<`, `#include <...>` and unary minus are never taken.
BINOP_RE = re.compile(r"(?<=\S) (<=|>=|==|!=|<|>|\+=|-=|\+|-) (?=\S)")
INCDEC_RE = re.compile(r"(?<=\w)(\+\+|--)|(\+\+|--)(?=\w)")


class Mutant:
    def __init__(self, path, line, col, op, before, after, new_line):
        self.path, self.line, self.col, self.op = path, line, col, op
        self.before, self.after, self.new_line = before, after, new_line

    def place(self):
        return f"{self.path}:{self.line}:{self.col}"

    def describe(self):
        return f"{self.place()} {self.op}: {self.before} -> {self.after}"


def masked(code):
    """The line with string and character literals blanked (same length)."""
    code = STRING_RE.sub(lambda m: '"' + " " * (len(m.group()) - 2) + '"', code)
    return CHAR_RE.sub(lambda m: "'" + " " * (len(m.group()) - 2) + "'", code)


def code_part(line):
    """The line up to a // comment that is not inside a literal."""
    m = masked(line)
    at = m.find("//")
    return line if at < 0 else line[:at]


def changed_char(c):
    if c.isdigit():
        return str((int(c) + 1) % 10)
    if c.isalpha():
        if c in "zZ":
            return chr(ord(c) - 25)
        return chr(ord(c) + 1)
    return "#" if c != "#" else "%"


def mutants_of_file(root, path):
    with open(os.path.join(root, path), encoding="latin-1") as f:
        lines = f.read().split("\n")
    out = []
    in_block_comment = False
    for n, line in enumerate(lines, 1):
        stripped = line.strip()
        if in_block_comment:
            if "*/" in stripped:
                in_block_comment = False
            continue
        if stripped.startswith("/*"):
            in_block_comment = "*/" not in stripped
            continue
        if not stripped or stripped.startswith("//") or stripped.startswith("#"):
            continue
        code = code_part(line)
        plain = masked(code)

        def add(op, start, end, after):
            before = line[start:end]
            out.append(Mutant(path, n, start + 1, op, before, after, line[:start] + after + line[end:]))

        for m in INT_RE.finditer(plain):
            text, suffix = m.group(1), m.group(2)
            value = int(text, 16) if text.lower().startswith("0x") else int(text)
            if DELAY_RE.search(plain[: m.start()]):
                if value == 0:
                    continue
                new = value // 2  # a wait halved (1 ms becomes none)
            else:
                new = value + 1  # a count, bound, byte or place one further
            new_text = (hex(new).upper().replace("0X", "0x") if text.lower().startswith("0x") else str(new)) + suffix
            add("literal", m.start(), m.end(), new_text)
        for m in BINOP_RE.finditer(plain):
            sym = m.group(1)
            table = COMPARISONS if sym in COMPARISONS else ARITHMETIC
            add("operator", m.start(1), m.end(1), table[sym])
        for m in INCDEC_RE.finditer(plain):
            sym = m.group(1) or m.group(2)
            start = m.start(1) if m.group(1) else m.start(2)
            add("operator", start, start + 2, ARITHMETIC[sym])
        # A static_assert's message is never shown by a run: no text mutants there.
        for m in ([] if "static_assert" in code else STRING_RE.finditer(code)):
            body = m.group()[1:-1]
            # the first letter or digit that is not part of an escape or a conversion
            i = 0
            while i < len(body):
                if body[i] == "\\":
                    i += 2
                    continue
                if body[i] == "%":
                    i += 2
                    while i < len(body) and not body[i - 1].isalpha():
                        i += 1
                    continue
                if body[i].isalnum():
                    break
                i += 1
            if i >= len(body):
                continue
            start = m.start() + 1 + i
            add("text", start, start + 1, changed_char(body[i]))
        for m in COLOUR_RE.finditer(plain):
            if re.search(r"\bconst\b.*=\s*$", plain[: m.start()]) or re.match(r"\s*=", plain[m.end():]):
                continue  # the constant's own definition
            add("colour", m.start(), m.end(), COLOURS[m.group(1)])
    if path in DRIVER_FILES:
        out.extend(swaps(path, lines))
    return out


SIMPLE_STATEMENT_RE = re.compile(r"^\s+[A-Za-z_][\w.\[\]>-]*(\(.*\)|\s*(=|\+=|-=|\+\+|--).*)?;\s*(//.*)?$")
NOT_SWAPPED_RE = re.compile(r"^\s*(return|break|continue|case|default|goto|const|static|int|uint|char|bool)\b")


def swaps(path, lines):
    """Two neighbouring simple statements of the same block, swapped."""
    out = []
    for i in range(len(lines) - 1):
        a, b = lines[i], lines[i + 1]
        if not (SIMPLE_STATEMENT_RE.match(a) and SIMPLE_STATEMENT_RE.match(b)):
            continue
        if NOT_SWAPPED_RE.match(a) or NOT_SWAPPED_RE.match(b):
            continue
        indent_a = len(a) - len(a.lstrip())
        indent_b = len(b) - len(b.lstrip())
        if indent_a != indent_b or a.strip() == b.strip():
            continue
        m = Mutant(path, i + 1, indent_a + 1, "swap", a.strip(), b.strip(), b + "\n" + a)
        m.swap_with_next = True
        out.append(m)
    return out


def core_files(root, wanted):
    if wanted:
        return wanted
    files = []
    for folder in CORE_FOLDERS:
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.endswith((".cpp", ".h")):
                files.append(f"{folder}/{name}")
    return files


def apply(src, mutant):
    full = os.path.join(src, mutant.path)
    with open(full, encoding="latin-1") as f:
        original = f.read()
    lines = original.split("\n")
    if getattr(mutant, "swap_with_next", False):
        lines[mutant.line - 1 : mutant.line + 1] = mutant.new_line.split("\n")
    else:
        lines[mutant.line - 1] = mutant.new_line
    with open(full, "w", encoding="latin-1") as f:
        f.write("\n".join(lines))
    return original


def restore(src, mutant, original):
    with open(os.path.join(src, mutant.path), "w", encoding="latin-1") as f:
        f.write(original)


def run(cmd, log, timeout):
    with open(log, "a") as f:
        f.write("$ " + " ".join(cmd) + "\n")
        f.flush()
        try:
            return subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return None


def copy_tree(root, src):
    listed = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "-z"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    wanted = set(p for p in listed if p and os.path.exists(os.path.join(root, p)))
    for path in sorted(wanted):
        dest = os.path.join(src, path)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        s = os.path.join(root, path)
        if not os.path.exists(dest) or open(s, "rb").read() != open(dest, "rb").read():
            shutil.copyfile(s, dest)  # a new time stamp: the build must see the change
        shutil.copymode(s, dest)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*", help="core files to mutate (default: every .cpp and .h of the core)")
    ap.add_argument("--sample", type=int, default=0, help="test N mutants picked at random (default: all)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    ap.add_argument("--ops", default="literal,swap,operator,text,colour", help="operators, comma-separated")
    ap.add_argument("--rerun", metavar="RESULTS", help="only the survivors of an earlier run's results.txt")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    ap.add_argument("--dir", default="build-mutants", help="scratch folder (default build-mutants)")
    ap.add_argument("--jobs", type=int, default=4, help="parallel build and test jobs (default 4)")
    ap.add_argument("--timeout", type=int, default=900, help="seconds for one mutant's host suite (default 900)")
    args = ap.parse_args()

    # A run that is ended puts the mutated file back first (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True, capture_output=True,
                          text=True).stdout.strip()
    ops = set(args.ops.split(","))
    mutants = [m for f in core_files(root, args.files) for m in mutants_of_file(root, f) if m.op in ops]
    if args.rerun:
        with open(args.rerun) as f:
            wanted = {line.split("\t", 1)[1].rstrip("\n") for line in f if line.startswith("survived\t")}
        mutants = [m for m in mutants if m.describe() in wanted]
    total = len(mutants)
    if args.sample and args.sample < total:
        mutants = sorted(random.Random(args.seed).sample(mutants, args.sample),
                         key=lambda m: (m.path, m.line, m.col, m.op))
    if args.list:
        for m in mutants:
            print(m.describe())
        print(f"{len(mutants)} of {total} mutants", file=sys.stderr)
        return 0

    work = os.path.abspath(os.path.join(root, args.dir))
    src, build = os.path.join(work, "src"), os.path.join(work, "build")
    os.makedirs(src, exist_ok=True)
    log = os.path.join(work, "mutants.log")
    results = os.path.join(work, "results.txt")
    open(log, "w").close()
    open(results, "w").close()
    copy_tree(root, src)
    # The core built again from the copy, whatever an ended run left in the build.
    for path in core_files(src, []):
        os.utime(os.path.join(src, path))
    print(f"{len(mutants)} of {total} mutants; scratch folder {work}", flush=True)
    if run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], log, 600) != 0:
        print(f"configuring failed: see {log}")
        return 2
    build_cmd = ["cmake", "--build", build, "-j", str(args.jobs)]
    test_cmd = ["ctest", "--test-dir", build, "-L", "host", "-j", str(args.jobs), "--stop-on-failure",
                "--timeout", "300"]
    started = time.time()
    if run(build_cmd, log, 3600) != 0 or run(test_cmd, log, args.timeout) != 0:
        print(f"the unchanged core does not build or pass the host suite: see {log}")
        return 2
    print(f"unchanged core: built and passed in {time.time() - started:.0f} s", flush=True)

    counts = {"killed": 0, "survived": 0, "not built": 0, "timed out": 0}
    survivors = []
    started = time.time()
    for i, m in enumerate(mutants, 1):
        original = apply(src, m)
        try:
            with open(log, "a") as f:
                f.write(f"\n==== {m.describe()}\n")
            built = run(build_cmd, log, 1800)
            if built != 0:
                verdict = "not built"
            else:
                tested = run(test_cmd, log, args.timeout)
                verdict = "timed out" if tested is None else "killed" if tested != 0 else "survived"
        finally:
            restore(src, m, original)
        counts[verdict] += 1
        if verdict == "survived":
            survivors.append(m)
        with open(results, "a") as f:
            f.write(f"{verdict}\t{m.describe()}\n")
        elapsed = time.time() - started
        print(f"[{i}/{len(mutants)} {elapsed / i:.0f} s each] {verdict}: {m.describe()}", flush=True)
    run(build_cmd, log, 3600)  # the scratch build as the unchanged core again

    print(f"\n{len(mutants)} mutants in {time.time() - started:.0f} s: " +
          ", ".join(f"{v} {k}" for k, v in counts.items()))
    if survivors:
        print("survivors:")
        for m in survivors:
            print("  " + m.describe())
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
