#!/usr/bin/env python3
"""Start-up of the real binary: `pavix --version`, a headless run against the scripted model
service on loopback, a run of ten tool calls, and the headless run in a project with 1,000 skills.
Medians of the wall time, the peak RSS and the start-up marks the run logs (`build_stack_done`, the
first request reaching the model service, and for the skills run the `memory_loaded` to
`skills_loaded` interval).

Usage: bench/startup.py [--runs N] [--bin build/default/cli/pavix]
                        [--server build/default/tests/support/fake_model_server/fake_model_server]
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_stats import peak_rss_kib, run_once  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mark_ms(log_text, needle):
    """elapsed_ms of the last log line containing `needle`."""
    found = None
    for line in log_text.splitlines():
        if needle in line:
            m = re.search(r"elapsed_ms=(\d+)", line)
            if m:
                found = int(m.group(1))
    return found


def median_text(values, unit):
    values = [v for v in values if v is not None]
    if not values:
        return "unknown"
    return f"{statistics.median(values):.2f} {unit} (min {min(values):.2f}, max {max(values):.2f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--bin", default="build/default/cli/pavix")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    args = parser.parse_args()
    pavix = os.path.abspath(args.bin)
    root = tempfile.mkdtemp(prefix="pavix-startup-")
    try:
        home = os.path.join(root, "home")
        work = os.path.join(root, "work")
        os.makedirs(os.path.join(home, ".pavix"))
        os.makedirs(work)
        # A project with 1,000 skill folders of about 1 KB.
        skilled = os.path.join(root, "work-skills")
        for i in range(1000):
            folder = os.path.join(skilled, ".pavix", "skills", "skill-%d" % i)
            os.makedirs(folder)
            with open(os.path.join(folder, "SKILL.md"), "w") as f:
                f.write("---\nname: skill-%d\ndescription: Handles task family %d of the service.\n---\n%s\n"
                        % (i, i, "x" * 900))
        script = os.path.join(root, "script.json")
        # "ten tools" gets ten list_dir calls in one answer, every other request the text "ok".
        calls = ",".join('{"type":"tool_use","id":"c%d","name":"list_dir","input":{"path":"."}}' % i
                         for i in range(10))
        with open(script, "w") as f:
            f.write('{"answers":[{"match":"ten tools","blocks":[%s],"repeat":true},'
                    '{"text":"ok","repeat":true}]}' % calls)
        port = free_port()
        server = subprocess.Popen([os.path.abspath(args.server), "--port", str(port), "--script", script],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
            f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                    f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n')
        env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
        os.environ.update(env)
        os.chdir(work)

        for name, cmd, cwd in (("pavix --version", [pavix, "--version"], work),
                               ("pavix -p hi --no-session", [pavix, "-p", "hi", "--no-session"], work),
                               ("pavix -p 'ten tools' (10 list_dir calls)",
                                [pavix, "-p", "ten tools", "--no-session", "--no-self-check"], work),
                               ("pavix -p hi --no-session (1,000 project skills)",
                                [pavix, "-p", "hi", "--no-session"], skilled)):
            os.chdir(cwd)
            run_once(cmd)
            walls, stack_done, first_request, skills_phase = [], [], [], []
            for _ in range(args.runs):
                log = os.path.join(home, ".pavix", "debug.log")
                if os.path.exists(log):
                    os.remove(log)
                wall, _code = run_once(cmd)
                walls.append(wall * 1000)
                if os.path.exists(log):
                    text = open(log, encoding="utf-8", errors="replace").read()
                    stack_done.append(mark_ms(text, 'phase="build_stack_done"'))
                    first_request.append(mark_ms(text, "first user message dispatched to provider"))
                    memory, skills = mark_ms(text, 'phase="memory_loaded"'), mark_ms(text, 'phase="skills_loaded"')
                    if memory is not None and skills is not None:
                        skills_phase.append(skills - memory)
            rss = [peak_rss_kib(cmd) for _ in range(min(args.runs, 5))]
            print(f"{name}")
            print(f"  wall median: {median_text(walls, 'ms')}")
            if rss and rss[0] is not None:
                print(f"  peak RSS median: {median_text([r / 1024 for r in rss], 'MiB')}")
            if any(v is not None for v in stack_done):
                print(f"  build_stack_done: {median_text(stack_done, 'ms')}")
            if any(v is not None for v in first_request):
                print(f"  first request sent: {median_text(first_request, 'ms')}")
            if skills_phase:
                print(f"  memory_loaded to skills_loaded: {median_text(skills_phase, 'ms')}")
        server.terminate()
        server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
