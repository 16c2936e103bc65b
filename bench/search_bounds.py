#!/usr/bin/env python3
"""The bounds of a search inside one big file, through the real binary: `pavix -p` against the
scripted model service, whose answer is one search call over a file of 2 GiB (by default), in
each search tool and mode that reads contents. Prints, per case, the whole run's wall time and peak
RSS (GNU time) and how the call ended (the start of the tool result the model got back).

The files: `lines.txt`, lines that all match ("match NNN ..."), and `one-line.txt`, a single line
of the same size without a line end. Both are written once into --dir (default: a temporary
folder, removed afterwards) and read from the page cache after the first case.

Usage: bench/search_bounds.py [--bin build/default/cli/pavix]
                              [--server build/default/tests/support/fake_model_server/fake_model_server]
                              [--size-mib 2048] [--dir DIR] [--runs 1] [--deadline-ms N]

With --deadline-ms the searches stop at that deadline ([repo_search.walk] deadline_ms), which
shows the time bound holding inside one file.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = shutil.which("time", path="/usr/bin:/bin")

# (name, tool, input): the input's "path" is filled in with the file.
CASES = [
    ("grep content, every line matches", "grep", {"pattern": "match", "output_mode": "content"}, "lines.txt"),
    ("grep content -C 2, every line matches", "grep",
     {"pattern": "match", "output_mode": "content", "-C": 2, "head_limit": 0}, "lines.txt"),
    ("grep count, every line matches", "grep", {"pattern": "match", "output_mode": "count"}, "lines.txt"),
    ("grep files, nothing matches", "grep", {"pattern": "absent_word"}, "lines.txt"),
    ("search_and_read, every line matches", "search_and_read", {"pattern": "match"}, "lines.txt"),
    ("grep content, one 2 GiB line, nothing matches", "grep",
     {"pattern": "absent_word", "output_mode": "content"}, "one-line.txt"),
    ("grep content, one 2 GiB line matches at its start", "grep",
     {"pattern": "^xxxx", "output_mode": "content"}, "one-line.txt"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_files(folder, size):
    lines = os.path.join(folder, "lines.txt")
    if not os.path.exists(lines) or os.path.getsize(lines) < size:
        chunk = "".join("match %09d of the lines a search reads\n" % i for i in range(100000)).encode()
        with open(lines, "wb") as f:
            written = 0
            while written < size:
                f.write(chunk)
                written += len(chunk)
    one = os.path.join(folder, "one-line.txt")
    if not os.path.exists(one) or os.path.getsize(one) < size:
        chunk = b"x" * (1 << 20)
        with open(one, "wb") as f:
            for _ in range(size // len(chunk)):
                f.write(chunk)


def make_environment(root, server_bin, work, deadline_ms):
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, ".pavix"), exist_ok=True)
    answers = []
    for i, (_name, tool, tool_input, file) in enumerate(CASES):
        call = dict(tool_input, path=os.path.join(work, file))
        answers.append({"match": "case %d." % i, "blocks": [
            {"type": "tool_use", "id": "call_%d" % i, "name": tool, "input": call}], "repeat": True})
    answers.append({"text": "ok", "repeat": True})
    script = os.path.join(root, "script.json")
    with open(script, "w") as f:
        json.dump({"answers": answers}, f)
    port = free_port()
    request_log = os.path.join(root, "requests.log")
    server = subprocess.Popen([os.path.abspath(server_bin), "--port", str(port), "--script", script,
                               "--log", request_log], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
        f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n'
                # search_and_read is offered at once rather than through tool_search.
                '\n[discovery]\nalways_on = ["grep", "search_and_read"]\n')
        if deadline_ms is not None:
            f.write(f"\n[repo_search.walk]\ndeadline_ms = {deadline_ms}\n")
    env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
    return env, server, request_log


def tool_result(request_log):
    """The text of the newest tool result the model service was sent."""
    with open(request_log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for line in reversed(lines):
        body = json.loads(line).get("body")
        if not isinstance(body, dict):
            continue
        for message in reversed(body.get("messages", [])):
            if message.get("role") == "tool":
                content = message.get("content")
                return content if isinstance(content, str) else json.dumps(content)
    return "(no tool result)"


def run_case(pavix, env, work, index):
    with tempfile.NamedTemporaryFile("r") as out:
        start = time.perf_counter()
        code = subprocess.call([GNU_TIME, "-f", "%M", "-o", out.name, pavix, "-p", "case %d." % index,
                                "--no-session"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        rss_kib = int(out.read().strip().splitlines()[-1])
    return wall, rss_kib, code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/default/cli/pavix")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    parser.add_argument("--size-mib", type=int, default=2048)
    parser.add_argument("--dir", help="where the big files are written (and kept)")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--deadline-ms", type=int, help="the searches' deadline (default 20000)")
    args = parser.parse_args()
    if not GNU_TIME:
        sys.exit("GNU time is needed for the peak RSS")
    pavix = os.path.abspath(args.bin)
    root = tempfile.mkdtemp(prefix="pavix-search-bounds-")
    work = os.path.abspath(args.dir) if args.dir else os.path.join(root, "work")
    os.makedirs(work, exist_ok=True)
    server = None
    try:
        size = args.size_mib << 20
        print(f"writing {args.size_mib} MiB files into {work} ...", flush=True)
        write_files(work, size)
        env, server, request_log = make_environment(root, args.server, work, args.deadline_ms)
        deadline = "%d ms" % args.deadline_ms if args.deadline_ms is not None else "20 s (the default)"
        print(f"load: {os.getloadavg()[0]:.1f}; {os.cpu_count()} processors; deadline {deadline}")
        for i, (name, *_rest) in enumerate(CASES):
            walls, rss = [], []
            for _ in range(args.runs):
                wall, kib, code = run_case(pavix, env, work, i)
                walls.append(wall)
                rss.append(kib / 1024)
            result = tool_result(request_log).replace(work + "/", "")
            print(f"{name}\n  wall {statistics.median(walls):.2f} s, peak RSS {statistics.median(rss):.1f} MiB, "
                  f"exit {code}\n  result: {result[:220]!r}", flush=True)
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
