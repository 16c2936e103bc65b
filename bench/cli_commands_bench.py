#!/usr/bin/env python3
"""Wall time and peak RSS of the inspection subcommands over large folders, through the real
binary: `sessions list` over 1,000 logs of 200 records, `tasks list` over 1,000 task folders and
`tasks show` of a 50 MB task log. Goals: under 1 s per listing; the report under 2 s and within
three times the log's size in RSS.

The logs are grown from one real run of pavix against the scripted model service, so every line
is one the program itself writes.

Usage: bench/cli_commands_bench.py [--build build/default] [--runs N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc_stats  # noqa: E402


def one_real_run(build, home, work):
    """Starts the scripted model service, runs one headless task and returns its session log
    and task log paths."""
    script = os.path.join(home, "script.json")
    with open(script, "w") as f:
        json.dump({"answers": [
            {"blocks": [{"type": "tool_use", "id": "r1", "name": "read_file", "input": {"path": "a.txt"}}]},
            {"text": "done " + "x" * 400}]}, f)
    server = subprocess.Popen([os.path.join(build, "tests/support/fake_model_server/fake_model_server"),
                               "--port", "0", "--script", script], stdout=subprocess.PIPE, text=True)
    port = server.stdout.readline().strip()
    try:
        os.makedirs(os.path.join(home, ".pavix"), exist_ok=True)
        with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
            f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                    f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n\n'
                    '[discovery]\nalways_on = ["read_file"]\n')
        with open(os.path.join(work, "a.txt"), "w") as f:
            f.write("one\n")
        env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
        subprocess.run([os.path.join(build, "cli/pavix"), "-p", "look at a", "--session", "s0"], cwd=work, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    finally:
        server.terminate()
        server.wait()
    sessions = os.path.join(home, ".pavix", "sessions")
    project = os.path.join(sessions, os.listdir(sessions)[0])
    tasks = os.path.join(home, ".pavix", "tasks")
    task = os.path.join(tasks, os.listdir(tasks)[0])
    return os.path.join(project, "s0.jsonl"), os.path.join(task, "events.jsonl")


def grow(lines, body_kinds, key, count):
    """The first line, then lines of the given kinds repeated until `count` lines."""
    body = [l for l in lines if json.loads(l).get(key) in body_kinds] or lines[1:]
    out = [lines[0]]
    while len(out) < count:
        out.extend(body)
    return out[:count]


def measure(label, cmd, cwd, env, runs):
    walls = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.call(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        walls.append(time.perf_counter() - start)
    old = os.getcwd()
    os.chdir(cwd)
    saved = dict(os.environ)
    os.environ.update(env)
    try:
        rss = proc_stats.peak_rss_kib(cmd)
    finally:
        os.environ.clear()
        os.environ.update(saved)
        os.chdir(old)
    walls.sort()
    print(f"{label}: wall median {walls[len(walls) // 2] * 1000:.1f} ms, peak RSS "
          f"{'unknown' if rss is None else f'{rss / 1024:.1f} MiB'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    root = tempfile.mkdtemp(prefix="pavix-cli-bench-")
    try:
        home, work = os.path.join(root, "home"), os.path.join(root, "work")
        os.makedirs(home)
        os.makedirs(work)
        session_log, task_log = one_real_run(build, home, work)
        with open(session_log) as f:
            session_lines = f.read().splitlines()
        with open(task_log) as f:
            task_lines = f.read().splitlines()
        env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
        pavix = os.path.join(build, "cli/pavix")

        records = "\n".join(grow(session_lines, {"user_message", "assistant_text", "turn_end", "tool_call"},
                                 "type", 200)) + "\n"
        project = os.path.dirname(session_log)
        for i in range(1000):
            with open(os.path.join(project, f"bench-{i:04}.jsonl"), "w") as f:
                f.write(records)
        measure("sessions list (1,000 logs x 200 records)", [pavix, "sessions", "list"], work, env, args.runs)

        tasks = os.path.dirname(os.path.dirname(task_log))
        for i in range(999):
            folder = os.path.join(tasks, f"20250301-000000-{i:08x}")
            os.makedirs(folder)
            shutil.copyfile(task_log, os.path.join(folder, "events.jsonl"))
        measure("tasks list (1,000 task folders)", [pavix, "tasks", "list"], work, env, args.runs)

        big = os.path.join(tasks, "big-task")
        os.makedirs(big)
        body = grow(task_lines, {"llm_request", "llm_response", "tool_call", "tool_result"}, "event", 40)[1:]
        chunk = "\n".join(body) + "\n"
        with open(os.path.join(big, "events.jsonl"), "w") as f:
            f.write(task_lines[0] + "\n")
            size = 0
            while size < 50 * 1024 * 1024:
                f.write(chunk)
                size += len(chunk)
            f.write(task_lines[-1] + "\n")
        print(f"task log: {os.path.getsize(os.path.join(big, 'events.jsonl')) / 1024 / 1024:.1f} MiB")
        measure("tasks show (50 MB log)", [pavix, "tasks", "show", "big-task"], work, env, args.runs)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
