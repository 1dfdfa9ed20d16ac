#!/usr/bin/env python3
"""Writes machine files through random `notebook set` sequences with two builds
of the tool and compares every file, output and exit status byte for byte.
usage: compare_machine_files.py OLD_NOTEBOOK NEW_NOTEBOOK [FILES] [SEED]"""
import os, random, subprocess, sys, tempfile

VALUES = {
    "ac_adapter": ["true", "false", "1", "yes"],
    "chip_code": ["87", "8:", "0x57", "7", "135", "300", "zz", "00"],
    "ec_ram": ['{"0x10": 1}', '{"0xDE": 255, "0x01": 0}', "{}", '{"0x1": 2}'],
    "ec_ram.0x20": ["0", "255", "256", "0x7F"],
    "project": ["ZX41B", "1.05", '"\\u00ff\\u0000x"', "é", ""],
    "version": ["1.00.07", "00.09", '"1.05"', "1.", "x" * 40],
    "flash_size": ["65536", "131072", "1000"],
    "flash_file": ["other.flash", "/tmp/nope/abs.flash", "notebook.json", "null"],
    "keys": ["yy", '"y\\r"', "\u00e9", "null"],
    "keys_ahead": ["n", '"\\u001b"', "null"],
    "realtime": ["true", "false", "null"],
    "trace": ["t.trace", "null", "notebook.json"],
    "trace_kinds": ['["in","out"]', "[]", '["bogus"]', "null"],
    "faults": ['{"bad_attempts": 2}', "{}", '{"nope": 1}'],
    "faults.main_ec_silent": ["true", "false"],
    "faults.second_ec_stuck": ["true", "false"],
    "faults.bad_attempts": ["0", "3", "1000001"],
    "faults.stall_attempts": ["1", "0"],
    "faults.stall_at_byte": ["100", "16777216", "16777217"],
    "faults.heap_limit": ["0", "4294967295", "null"],
    "faults.kbc_stuck": ["true", "false"],
    "pic_master_mask": ["0", "255", "0xB8", "-1"],
    "pic_slave_mask": ["0x10", "143"],
    "keyboard_scanning": ["false", "true"],
    "mouse_reporting": ["false"],
    "keyboard_interface": ["false", "true"],
    "flash_mode": ["true", "false"],
    "lpc_bridge": ["[1,2,3,4,5,6,7,8]", "[1,2]"],
    "cursor_shape": ["[32,7]", "[6,7]", "[256,0]"],
    "power_requests": ['["shutdown"]', '["cold_boot","shutdown"]', "[]", '["cold_boot"]'],
    "screen": ['{"cursor": [0, 0], "rows": ["hi"], "attrs": ["07"]}', "null"],
    "exit_status": ["0", "124", "-5", "null"],
    "interrupted": ["true", "false"],
    "nosuch": ["1"],
}

def run(tool, cwd, args):
    env = dict(os.environ, NOTEBOOK="notebook.json", NO_COLOR="1")
    p = subprocess.run([tool] + args, cwd=cwd, env=env, capture_output=True)
    return b"%d\n" % p.returncode + p.stdout + b"\0" + p.stderr

def snapshot(cwd):
    out = []
    for name in sorted(os.listdir(cwd)):
        path = os.path.join(cwd, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out.append(name.encode() + b"\0" + f.read())
    return out

def main():
    old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 20)
    fields = sorted(VALUES)
    seqs = 0
    written = 0
    while written < files:
        seqs += 1
        steps = []
        if rng.random() < 0.3:
            steps.append(["mkrom", "--size", rng.choice(["64K", "128K"]), "notebook.flash"])
        for _ in range(rng.randint(1, 8)):
            r = rng.random()
            if r < 0.05:
                steps.append(["reset"] + (["--keep-flash"] if rng.random() < 0.5 else []))
            else:
                args = ["set"]
                for _ in range(rng.randint(1, 3)):
                    f = rng.choice(fields)
                    args += [f, rng.choice(VALUES[f])]
                steps.append(args)
        steps += [["show", "--json"], ["show", "--plain"], ["get", rng.choice(fields)]]
        results = []
        for tool in (old, new):
            with tempfile.TemporaryDirectory() as d:
                trail = []
                for s in steps:
                    trail.append(run(tool, d, s))
                    if s[0] in ("set", "reset"):
                        trail += snapshot(d)
                results.append(trail)
        if results[0] != results[1]:
            print("differ in sequence", seqs, steps)
            for a, b in zip(*results):
                if a != b:
                    print("old:", a[:2000]); print("new:", b[:2000]); break
            return 1
        written += sum(1 for s in steps if s[0] in ("set", "reset"))
    print("same: %d machine files from %d sequences" % (written, seqs))
    return 0

sys.exit(main())
