#!/usr/bin/env python3
"""`pavix mcp list` over five server-everything entries: with a warm schema cache (no server is
started) and cold (every server started, listed and closed), against this script's own minimal
client doing the same cold work (start all five at once, initialize, list tools, close input,
wait). Medians of the wall time.

Usage: bench/mcp_list.py [--runs N] [--bin build/default/cli/pavix]
Needs the npm test peers (scripts/install-deps).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EVERYTHING = os.path.join(ROOT, "tests/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
SERVERS = 5


def run_pavix(pavix, home, work):
    env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
    env.pop("PAVIX_MANAGED_DIR", None)
    start = time.perf_counter()
    out = subprocess.run([pavix, "mcp", "list"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, check=False)
    wall = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit(f"pavix mcp list failed: {out.stderr}")
    return wall, out.stdout


def own_client_cold():
    """Five servers at once: initialize, tools/list, end of input, wait for each to exit."""
    start = time.perf_counter()
    procs = [subprocess.Popen(["node", EVERYTHING], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True) for _ in range(SERVERS)]
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                       "clientInfo": {"name": "bench", "version": "1"}}}
    for p in procs:
        p.stdin.write(json.dumps(init) + "\n")
        p.stdin.flush()
    for p in procs:
        wait_for_id(p, 0)
        p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
        p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {}}) + "\n")
        p.stdin.flush()
    for p in procs:
        wait_for_id(p, 1)
        p.stdin.close()
    for p in procs:
        p.wait(timeout=30)
    return time.perf_counter() - start


def wait_for_id(proc, want):
    while True:
        line = proc.stdout.readline()
        if not line:
            sys.exit("server ended early")
        if json.loads(line).get("id") == want:
            return


def median_ms(values):
    return f"{statistics.median(values) * 1000:.1f} ms (min {min(values) * 1000:.1f}, max {max(values) * 1000:.1f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--bin", default="build/default/cli/pavix")
    args = parser.parse_args()
    if not os.path.exists(EVERYTHING):
        sys.exit(f"missing {EVERYTHING}: run scripts/install-deps")
    pavix = os.path.abspath(args.bin)
    root = tempfile.mkdtemp(prefix="pavix-mcp-list-")
    try:
        home = os.path.join(root, "home")
        work = os.path.join(root, "work")
        os.makedirs(os.path.join(home, ".pavix"))
        os.makedirs(work)
        # Five entries with different argument lists, so each has a cache entry of its own.
        servers = {f"everything{i}": {"command": "node", "args": [EVERYTHING, "stdio"] + ["--"] * i,
                                      "trust": "always", "timeout_ms": 60000}
                   for i in range(SERVERS)}
        with open(os.path.join(home, ".pavix", "mcp.json"), "w") as f:
            json.dump({"servers": servers}, f)
        cache = os.path.join(home, ".pavix", "mcp", "cache")
        logs = os.path.join(home, ".pavix", "mcp", "logs")

        cold, warm, own = [], [], []
        for _ in range(args.runs):
            shutil.rmtree(cache, ignore_errors=True)
            wall, out = run_pavix(pavix, home, work)
            if out.count(" ready ") != SERVERS:
                sys.exit(f"not every server was ready:\n{out}")
            cold.append(wall)
            before = len(os.listdir(logs))
            wall, out = run_pavix(pavix, home, work)
            if out.count("pending-lazy") != SERVERS or len(os.listdir(logs)) != before:
                sys.exit(f"the warm run started servers:\n{out}")
            warm.append(wall)
            own.append(own_client_cold())
        print(f"servers: {SERVERS} x server-everything, runs: {args.runs}")
        print(f"warm cache (no server started): {median_ms(warm)}   goal < 100 ms")
        print(f"cold: {median_ms(cold)}")
        print(f"own minimal client, cold: {median_ms(own)}")
        print(f"cold minus own client: {(statistics.median(cold) - statistics.median(own)) * 1000:.1f} ms   "
              f"goal < 150 ms")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
