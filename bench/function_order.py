#!/usr/bin/env python3
"""Writes cli/startup_order.txt, the functions the pavix program runs in its common short runs,
which its link places side by side (PAVIX_FUNCTION_ORDER). Each run goes under valgrind's
callgrind, against the scripted model service of bench/startup.py: `--version`, `--help`, a
headless `-p hi`, and the five-, ten- and twenty-tool runs. Functions come in the order of the
runs (so --version's own code comes first), each once; only names the binary defines are kept.
Give several builds (the default and the bench preset inline differently) to list both builds'
names.

Usage: bench/function_order.py [--bin build/default/cli/pavix ...] [--out cli/startup_order.txt]
                               [--server build/default/tests/support/fake_model_server/fake_model_server]
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup import make_environment  # noqa: E402

RUNS = [["--version"], ["--help"], ["-p", "hi", "--no-session"],
        ["-p", "five tools", "--no-session", "--no-self-check"],
        ["-p", "ten tools", "--no-session", "--no-self-check"],
        ["-p", "twenty tools", "--no-session", "--no-self-check"]]

HEADER = """# The functions the pavix program runs in its common short runs, in the order the program's link
# lays them out (see PAVIX_FUNCTION_ORDER). Written by bench/function_order.py; names the code no
# longer has are skipped, so a stale list only lays the code out less well.
"""


def text_symbols(binary):
    out = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, check=True).stdout
    return {p[2] for p in (line.split() for line in out.splitlines()) if len(p) == 3 and p[1] in "tTwW"}


def called_functions(profile, binary):
    """The functions of `binary` in a callgrind profile, in the order the profile names them."""
    names, objects, seen = {}, {}, []
    current = None
    for line in open(profile, encoding="utf-8", errors="replace"):
        m = re.match(r"(c?)(ob|fn)=(?:\((\d+)\))?\s*(.*)$", line.rstrip("\n"))
        if not m:
            continue
        called, kind, ref, text = m.groups()
        table = objects if kind == "ob" else names
        if ref is not None and text:
            table[ref] = text
        value = table.get(ref) if ref is not None else text
        if called:
            continue
        if kind == "ob":
            current = value
        elif current and os.path.realpath(current) == os.path.realpath(binary) and value:
            seen.append(re.sub(r"'\d+$", "", value))  # callgrind marks recursion as name'2
    return seen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", action="append")
    parser.add_argument("--out", default="cli/startup_order.txt")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    args = parser.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed (apt-get install valgrind)")
    binaries = [os.path.abspath(b) for b in (args.bin or ["build/default/cli/pavix"])]
    out_path = os.path.abspath(args.out)
    root = tempfile.mkdtemp(prefix="pavix-order-")
    order, listed = [], set()
    try:
        _home, _work, _skilled, server, _log, _url = make_environment(root, args.server)
        try:
            known = {binary: text_symbols(binary) for binary in binaries}
            # Run by run, each build in turn, so that every build's names for a short run come
            # before any build's names for a longer one.
            for n, run in enumerate(RUNS):
                for b, binary in enumerate(binaries):
                    # One profile per process: the run forks a guard process, which would
                    # otherwise write over the run's own profile.
                    prefix = os.path.join(root, "callgrind.%d.%d" % (n, b))
                    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no",
                                    "--callgrind-out-file=" + prefix + ".%p", binary, *run],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=600)
                    for profile in sorted(glob.glob(prefix + ".*"), key=os.path.getsize, reverse=True):
                        for name in called_functions(profile, binary):
                            if name in known[binary] and name not in listed:
                                listed.add(name)
                                order.append(name)
        finally:
            server.terminate()
            server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    with open(out_path, "w") as f:
        f.write(HEADER)
        f.writelines(name + "\n" for name in order)
    print(f"{len(order)} functions written to {out_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
