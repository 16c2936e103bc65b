#!/usr/bin/env python3
"""Hard kills during background agents, resumed with --continue, through the real binary.

Each round starts `pavix -p "start the work round N" --session round-N` against the scripted model
service; its model dispatches a background agent that runs two short commands and answers. Once
the agent's log appears the run is killed (SIGKILL) after a random delay, so the kills meet the
agent at varied moments: its log just made, its header written, waiting for its model, running a
command, writing a result, finishing. Then `pavix -p "what came of round N" --continue` must resume
the user's session round-N: its standard error names it, and the request it sends holds the user's
conversation ("start the work round N"). Prints each round and the totals, among them the rounds in
which the agent's log was the newest of the folder when --continue ran (the case that used to
resume the agent's conversation).

Usage: bench/kill_resume.py [--rounds 30] [--max-delay-ms 900] [--seed 1]
                            [--bin build/default/cli/pavix]
                            [--server build/default/tests/support/fake_model_server/fake_model_server]
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tool_use(call_id, name, tool_input):
    return {"type": "tool_use", "id": call_id, "name": name, "input": tool_input}


def script():
    return {"answers": [
        # The agent's own request first: it starts with a copy of the conversation.
        {"match": "<current_request>\nKIDWORK", "repeat": True,
         "blocks": [tool_use("k1", "run_bash", {"command": "sleep 0.15; echo step one"})]},
        {"after_call": "k1", "repeat": True,
         "blocks": [tool_use("k2", "run_bash", {"command": "sleep 0.15; echo step two"})]},
        {"after_call": "k2", "repeat": True, "text": "the kid finished", "stall_before_headers_ms": 100},
        {"match": "start the work", "repeat": True,
         "blocks": [tool_use("d1", "dispatch", {"prompt": "KIDWORK for the user", "label": "kid"})]},
        {"match": "\"task_id\"", "repeat": True, "text": "waiting for the kid"},
        {"match": "what came of", "repeat": True, "text": "resumed"},
        {"text": "noted", "repeat": True},
    ]}


def logs_of(folder):
    try:
        return {name for name in os.listdir(folder) if name.endswith(".jsonl")}
    except FileNotFoundError:
        return set()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--max-delay-ms", type=int, default=900)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--bin", default="build/default/cli/pavix")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    pavix = os.path.abspath(args.bin)
    root = tempfile.mkdtemp(prefix="pavix-kill-resume-")
    home = os.path.join(root, "home")
    work = os.path.join(root, "work")
    os.makedirs(os.path.join(home, ".pavix"))
    os.makedirs(work)
    with open(os.path.join(root, "script.json"), "w") as f:
        json.dump(script(), f)
    port = free_port()
    request_log = os.path.join(root, "requests.log")
    server = subprocess.Popen([os.path.abspath(args.server), "--port", str(port), "--script",
                               os.path.join(root, "script.json"), "--log", request_log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
        f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n'
                '\n[discovery]\nalways_on = ["run_bash", "dispatch"]\n')
    env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
    folder = os.path.join(home, ".pavix", "sessions", hashlib.sha256(work.encode()).hexdigest()[:16])
    resumed_own = killed_with_agent = agent_newest = 0
    try:
        for n in range(1, args.rounds + 1):
            session = "round-%d" % n
            before = logs_of(folder)
            run = subprocess.Popen([pavix, "-p", "start the work round %d" % n, "--session", session, "--yolo",
                                    "--no-self-check"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            agent = None
            while agent is None and time.monotonic() < deadline and run.poll() is None:
                fresh = [name for name in logs_of(folder) - before if not name.startswith("round-")]
                agent = fresh[0] if fresh else None
                if agent is None:
                    time.sleep(0.001)
            delay = rng.uniform(0, args.max_delay_ms / 1000)
            time.sleep(delay)
            was_running = run.poll() is None
            if was_running:
                os.kill(run.pid, signal.SIGKILL)
            run.wait()
            if agent and was_running:
                killed_with_agent += 1
            newest = None
            if logs_of(folder):
                newest = max(logs_of(folder), key=lambda name: os.stat(os.path.join(folder, name)).st_mtime_ns)
            agent_was_newest = agent is not None and newest == agent
            agent_newest += agent_was_newest
            agent_size = os.path.getsize(os.path.join(folder, agent)) if agent else None
            cont = subprocess.run([pavix, "-p", "what came of round %d" % n, "--continue", "--no-self-check"],
                                  cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=120)
            sent = ""
            with open(request_log, encoding="utf-8") as f:
                for line in f:
                    if "what came of round %d" % n in line:
                        sent = line
            own = ("continuing session %s (" % session) in cont.stderr and ("start the work round %d" % n) in sent
            resumed_own += own
            print(f"round {n:2}: killed {'during the agent' if agent and was_running else 'after the run ended' if not was_running else 'before the agent'}"
                  f" {delay * 1000:4.0f} ms after its log appeared (agent log {agent_size} bytes"
                  f"{', the newest' if agent_was_newest else ''}); --continue: "
                  f"{'the user session' if own else 'WRONG: ' + cont.stderr.strip()[:160]}", flush=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(root, ignore_errors=True)
    print(f"\n{args.rounds} rounds: {killed_with_agent} kills during a background agent, the agent's log the "
          f"newest in {agent_newest}; --continue resumed the user's session in {resumed_own} of {args.rounds}")
    sys.exit(0 if resumed_own == args.rounds else 1)


if __name__ == "__main__":
    main()
