#!/usr/bin/env python3
"""Whole-process wall time and peak RSS of a command, as medians over several runs.

Usage: bench/proc_stats.py [--runs N] [--warmup N] -- COMMAND [ARGS...]
"""
import argparse
import os
import shutil
import tempfile
import statistics
import subprocess
import sys
import time


GNU_TIME = shutil.which("time", path="/usr/bin:/bin")


def run_once(cmd, env=None):
    """Wall seconds and exit code of one run; `env` replaces the environment when given."""
    start = time.perf_counter()
    code = subprocess.call(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env)
    return time.perf_counter() - start, code


def peak_rss_kib(cmd, env=None):
    """Peak RSS through GNU time: a child forked from this interpreter would count the
    interpreter's own pages, since the kernel keeps the high-water mark across exec."""
    if not GNU_TIME:
        return None
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.call([GNU_TIME, "-f", "%M", "-o", out.name, *cmd], stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        return int(out.read().strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=2)
    parser.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    cmd = args.cmd[1:] if args.cmd[:1] == ["--"] else args.cmd
    if not cmd:
        parser.error("no command given")
    for _ in range(args.warmup):
        run_once(cmd)
    walls, codes = [], set()
    for _ in range(args.runs):
        wall, code = run_once(cmd)
        walls.append(wall)
        codes.add(code)
    rss = [peak_rss_kib(cmd) for _ in range(min(args.runs, 5))]
    print(f"command: {' '.join(cmd)}")
    print(f"runs: {args.runs}  exit codes: {sorted(codes)}")
    print(f"wall median: {statistics.median(walls) * 1000:.2f} ms  "
          f"(min {min(walls) * 1000:.2f}, max {max(walls) * 1000:.2f})")
    if rss[0] is None:
        print("peak RSS: unknown (GNU time is not installed)")
    else:
        print(f"peak RSS median: {statistics.median(rss) / 1024:.2f} MiB  "
              f"(min {min(rss) / 1024:.2f}, max {max(rss) / 1024:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
