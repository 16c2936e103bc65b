#!/usr/bin/env python3
"""One answer's bounds, through the real binary against the scripted model service on loopback:
answers that never end (text, thinking, a tool call's input; both protocols), a trickle of a few
bytes at a time, and one write_file call of 60 MiB. For each run: the wall time to its end, the
peak RSS (VmHWM, sampled from /proc every 20 ms), the exit code, the requests the service saw,
and the size of the session log.

The endless answers run under the built-in bounds (the bytes follow the output limit: 2 MiB and a
little for the default 16,384 tokens). A trickle's deadline is 30 minutes by default, three tries
and a half of a service's patience; the trickle runs here set `answer_seconds` through
TEVRA_ANSWER_SECONDS (--trickle-seconds, default 20) so that the run ends in a minute or two.

With --baseline OTHER_PAVIX, an earlier build makes the same runs (in a home of its own), each
stopped at --limit seconds when it has not ended by then; its figures are printed beside.

Usage: bench/answer_bounds.py [--bin build/tuned/cli/pavix] [--baseline OTHER_PAVIX]
                              [--server build/tuned/tests/support/fake_model_server/fake_model_server]
                              [--limit 300] [--trickle-seconds 20] [--only NAME ...]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20


def cases(trickle_seconds):
    """(name, protocol, script answers, extra profile lines, environment, extra arguments)."""
    jack = "All work and no play makes Jack a dull boy. " * 10
    trickle_env = {"TEVRA_ANSWER_SECONDS": str(trickle_seconds)}
    big = "x" * (60 * MIB)
    return [
        ("endless text, anthropic", "anthropic", [{"text": jack, "endless": True, "repeat": True}], "", {}, []),
        ("endless text, openai", "openai_compat", [{"text": jack, "endless": True, "repeat": True}], "", {}, []),
        ("endless thinking, openai", "openai_compat",
         [{"blocks": [{"type": "thinking", "thinking": jack, "signature": ""}], "endless": True, "repeat": True}],
         "", {}, []),
        ("endless tool input, anthropic", "anthropic",
         [{"blocks": [{"type": "tool_use", "id": "t1", "name": "read_file", "input_json": jack, "pieces": 1}],
           "endless": True, "repeat": True}], "", {}, []),
        ("trickle: 5 bytes of text every 10 s", "anthropic",
         [{"text": "five!", "endless": True, "stall_between_events_ms": 10000, "repeat": True}], "", trickle_env, []),
        ("trickle: events 5 bytes a second", "openai_compat",
         [{"text": jack, "trickle_bytes": 5, "stall_between_events_ms": 1000, "repeat": True}], "", trickle_env, []),
        ("write_file of 60 MiB", "openai_compat",
         [{"blocks": [{"type": "tool_use", "id": "w1", "name": "write_file",
                       "input": {"path": "big.txt", "content": big}, "pieces": 2000}]},
          {"text": "done", "repeat": True}],
         "max_tokens = 2000000\ncontext_window_tokens = 40000000\n", {}, ["--yolo"]),
    ]


def start_server(server_bin, root, answers):
    script = os.path.join(root, "script.json")
    with open(script, "w") as f:
        json.dump({"answers": answers}, f)
    log = os.path.join(root, "requests.jsonl")
    proc = subprocess.Popen([server_bin, "--port", "0", "--script", script, "--log", log],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = proc.stdout.readline().strip()
    if not port.isdigit():
        proc.kill()
        sys.exit("the model service did not start")
    return proc, int(port), log


def write_home(root, protocol, port, profile_extra):
    home = os.path.join(root, "home")
    work = os.path.join(root, "work")
    os.makedirs(os.path.join(home, ".pavix"))
    os.makedirs(work)
    url = f"http://127.0.0.1:{port}" + ("" if protocol == "anthropic" else "/v1/chat/completions")
    with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
        f.write(f'default = "fake"\n\n[profiles.fake]\nprovider = "{protocol}"\nmodel = "fake-model"\n'
                f'api_key = "k"\nbase_url = "{url}"\n{profile_extra}\n[discovery]\nalways_on = ["read_file", "write_file"]\n')
    return home, work


def sample(pid, peak, stop):
    """Keeps the largest VmHWM seen in peak[0] (KiB) until stop is set or the process is gone."""
    path = f"/proc/{pid}/status"
    while not stop.is_set():
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
        except OSError:
            return
        time.sleep(0.02)


def run(binary, server_bin, name, protocol, answers, profile_extra, env_extra, args, limit):
    root = tempfile.mkdtemp(prefix="pavix-answer-bounds-")
    server = None
    try:
        server, port, request_log = start_server(server_bin, root, answers)
        home, work = write_home(root, protocol, port, profile_extra)
        env = dict(os.environ)
        for key in ("TEVRA_LOG", "TEVRA_TRACE_FILE", "TEVRA_ANSWER_SECONDS"):
            env.pop(key, None)
        env.update({"HOME": home, "TEVRA_HOME": os.path.join(home, ".pavix"), "TEVRA_OTEL_DISABLE": "1"})
        env.update(env_extra)
        start = time.perf_counter()
        proc = subprocess.Popen([binary, "-p", "go", "--no-self-check", *args], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peak, stop = [0], threading.Event()
        sampler = threading.Thread(target=sample, args=(proc.pid, peak, stop))
        sampler.start()
        ended = True
        try:
            _, err = proc.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            ended = False
            stop.set()
            proc.kill()
            _, err = proc.communicate()
        wall = time.perf_counter() - start
        stop.set()
        sampler.join()
        with open(request_log) as f:
            requests = sum(1 for _ in f)
        logs = [os.path.join(d, n) for d, _, names in os.walk(home) for n in names
                if n.endswith(".jsonl") and os.sep + "sessions" + os.sep in d + os.sep]
        log_bytes = sum(os.path.getsize(p) for p in logs)
        last = [line for line in err.decode(errors="replace").splitlines() if "error" in line][-1:]
        return {"name": name, "ended": ended, "code": proc.returncode, "wall": wall, "peak_kib": peak[0],
                "requests": requests, "log_bytes": log_bytes, "error": last[0] if last else ""}
    finally:
        if server:
            server.kill()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


def show(label, r):
    end = f"exit {r['code']}" if r["ended"] else "not ended, killed"
    print(f"  {label:9} {r['wall']:8.1f} s  peak {r['peak_kib'] / 1024:8.1f} MiB  {end:18}  "
          f"requests {r['requests']:3}  session log {r['log_bytes'] / MIB:7.1f} MiB")
    if r["error"]:
        print(f"            {r['error'][:300]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/tuned/cli/pavix")
    parser.add_argument("--server", default="build/tuned/tests/support/fake_model_server/fake_model_server")
    parser.add_argument("--baseline")
    parser.add_argument("--limit", type=float, default=300)
    parser.add_argument("--trickle-seconds", type=int, default=20)
    parser.add_argument("--only", nargs="*")
    a = parser.parse_args()
    a.bin, a.server = os.path.abspath(a.bin), os.path.abspath(a.server)
    if a.baseline:
        a.baseline = os.path.abspath(a.baseline)
    for name, protocol, answers, profile_extra, env_extra, args in cases(a.trickle_seconds):
        if a.only and not any(o in name for o in a.only):
            continue
        print(name)
        show("this", run(a.bin, a.server, name, protocol, answers, profile_extra, env_extra, args, a.limit))
        if a.baseline:
            show("baseline", run(a.baseline, a.server, name, protocol, answers, profile_extra, env_extra, args,
                                 a.limit))


if __name__ == "__main__":
    main()
