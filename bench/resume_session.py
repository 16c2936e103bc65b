#!/usr/bin/env python3
"""Resuming a long session with the real binary: `pavix --session <id> -p hi`, and the same with
`--resume <id>` and `--continue`, over a generated session log of about 100 MB, against the
scripted model service on loopback.

The log is made from a real one: a first run writes a one-turn session (a prompt, thinking, a
read_files call with its result, an answer); its records are then copied, with fresh tool call
ids, until the log reaches the size asked for. Each timed run starts from a fresh copy of that
log, so every run resumes the same history.

Printed, as medians: the time from exec to the first request reaching the model service and to
the main request (the last one of the run; governance may send others before it), the run's
wall time and its peak RSS; beside them the same for a fresh session.

With --baseline, an earlier build is measured in the same run: its runs alternate with this
build's, each on its own fresh copy of the log, and the machine's load is printed beside them.

Usage: bench/resume_session.py [--runs N] [--mb 100] [--bin build/bench/cli/pavix]
                               [--server build/bench/tests/support/fake_model_server/fake_model_server]
                               [--baseline OTHER_PAVIX]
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
from proc_stats import GNU_TIME  # noqa: E402
from startup import median_text  # noqa: E402


class ModelService:
    """The scripted model service with its request log, which the runs watch."""

    def __init__(self, server, script, log):
        self.log = log
        self.proc = subprocess.Popen([server, "--port", "0", "--script", script, "--log", log],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise SystemExit("the scripted model service did not print its port")
        self.port = int(line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def write_config(home, port):
    with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
        f.write('default = "fake"\n\n[profiles.fake]\nprovider = "anthropic"\nmodel = "fake-model"\n'
                f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}"\n')


def find_log(home, session_id):
    root = os.path.join(home, ".pavix", "sessions")
    for folder, _dirs, files in os.walk(root):
        if session_id + ".jsonl" in files:
            return os.path.join(folder, session_id + ".jsonl")
    return None


def make_big_log(seed_path, out_path, session_id, size):
    """The seed's records after its header, copied with fresh tool call ids until `size` bytes."""
    with open(seed_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    header = json.loads(lines[0])
    header["session_id"] = session_id
    body = lines[1:]
    call_ids = set()
    for line in body:
        record = json.loads(line)
        if record["type"] in ("tool_call", "tool_result"):
            call_ids.add(record["id"])
    turns = 0
    with open(out_path, "wb") as out:
        written = out.write((json.dumps(header, ensure_ascii=False, separators=(",", ":")) + "\n").encode())
        while written < size:
            for line in body:
                for call_id in call_ids:
                    line = line.replace(f'"{call_id}"', f'"{call_id}_{turns}"')
                written += out.write((line + "\n").encode())
            turns += 1
    os.chmod(out_path, 0o600)
    return turns


def timed_run(cmd, cwd, env, request_log, timeout=120):
    """Wall time, the arrival times of the requests (seconds from exec) and peak RSS in KiB."""
    open(request_log, "w").close()
    rss_file = tempfile.NamedTemporaryFile("r", delete=False)
    rss_file.close()
    full = [GNU_TIME, "-f", "%M", "-o", rss_file.name, *cmd] if GNU_TIME else cmd
    start = time.perf_counter()
    proc = subprocess.Popen(full, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    arrivals, seen = [], 0
    with open(request_log, "rb") as watch:
        while True:
            done = proc.poll() is not None
            chunk = watch.read()
            if chunk:
                now = time.perf_counter() - start
                count = chunk.count(b"\n")
                arrivals.extend([now] * count)
                seen += count
            if done:
                break
            if time.perf_counter() - start > timeout:
                proc.kill()
                proc.wait()
                raise SystemExit(f"run did not finish within {timeout} s: {' '.join(cmd)}")
            time.sleep(0.0005)
    wall = time.perf_counter() - start
    rss = None
    if GNU_TIME:
        with open(rss_file.name) as f:
            text = f.read().strip().splitlines()
            rss = int(text[-1]) if text else None
    os.unlink(rss_file.name)
    if proc.returncode != 0:
        raise SystemExit(f"run failed with exit code {proc.returncode}: {' '.join(cmd)}")
    return wall, arrivals, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=float, default=100)
    parser.add_argument("--bin", default="build/bench/cli/pavix")
    parser.add_argument("--server", default="build/bench/tests/support/fake_model_server/fake_model_server")
    parser.add_argument("--keep", help="leave the generated home folder here")
    parser.add_argument("--baseline", help="an earlier build of pavix, measured beside this one")
    args = parser.parse_args()
    pavix = os.path.abspath(args.bin)
    builds = [("this build", pavix)]
    if args.baseline:
        builds.insert(0, ("baseline", os.path.abspath(args.baseline)))
    server = os.path.abspath(args.server)
    root = tempfile.mkdtemp(prefix="pavix-resume-")
    try:
        home = os.path.join(root, "home")
        work = os.path.join(root, "work")
        os.makedirs(os.path.join(home, ".pavix"))
        os.makedirs(work)
        with open(os.path.join(work, "main.cc"), "w") as f:
            f.write("// The program's entry.\n" + "int helper(int x) { return x * 2; }\n" * 30 +
                    "int main() { return helper(0); }\n")
        env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
        request_log = os.path.join(root, "requests.jsonl")

        # The seed: one real turn with thinking, a tool call and its result, and an answer.
        seed_script = os.path.join(root, "seed.json")
        with open(seed_script, "w") as f:
            json.dump({"answers": [
                {"match": "main.cc", "blocks": [
                    {"type": "thinking", "thinking": "I should read the file first.", "signature": "sig"},
                    {"type": "tool_use", "id": "call_seed", "name": "read_files",
                     "input": {"files": [{"path": "main.cc"}]}}]},
                {"text": "The file defines a helper that doubles its argument and a main that calls it.",
                 "repeat": True}]}, f)
        service = ModelService(server, seed_script, request_log)
        write_config(home, service.port)
        subprocess.run([pavix, "--session", "seed", "-p", "What does main.cc do?"], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=60)
        service.stop()
        seed = find_log(home, "seed")
        if seed is None:
            raise SystemExit("the seed run wrote no session log")

        big_id = "resume-bench"
        pristine = os.path.join(root, "pristine.jsonl")
        turns = make_big_log(seed, pristine, big_id, int(args.mb * 1024 * 1024))
        big = os.path.join(os.path.dirname(seed), big_id + ".jsonl")
        print(f"log: {os.path.getsize(pristine) / 1e6:.1f} MB, {turns} turns "
              f"(seed turn {os.path.getsize(seed)} bytes)")

        answer_script = os.path.join(root, "answer.json")
        with open(answer_script, "w") as f:
            json.dump({"answers": [{"text": "ok", "repeat": True}]}, f)
        service = ModelService(server, answer_script, request_log)
        write_config(home, service.port)
        try:
            # Each way of naming the session to resume: they read the log along different roads.
            cases = (("fresh session: pavix -p hi", None, None),
                     (f"resume: pavix --session {big_id} -p hi", big_id, ["--session", big_id]),
                     (f"resume: pavix --resume {big_id} -p hi", big_id, ["--resume", big_id]),
                     ("resume: pavix --continue -p hi (the big log is the newest)", big_id, ["--continue"]))
            for name, session_id, resume_args in cases:
                figures = {label: ([], [], [], [], []) for label, _ in builds}
                loads = []
                for i in range(args.runs + 1):
                    loads.append(os.getloadavg()[0])
                    for label, binary in builds:
                        firsts, mains, walls, rsss, counts = figures[label]
                        if session_id:
                            shutil.copyfile(pristine, big)
                            cmd = [binary, *resume_args, "-p", "hi"]
                        else:
                            cmd = [binary, "--session", f"fresh-{label[0]}{i}", "-p", "hi"]
                        wall, arrivals, rss = timed_run(cmd, work, env, request_log)
                        if i == 0:
                            continue  # warm-up
                        walls.append(wall)
                        rsss.append(rss)
                        counts.append(len(arrivals))
                        if arrivals:
                            firsts.append(arrivals[0])
                            mains.append(arrivals[-1])
                print(f"{name} (load {min(loads):.1f}-{max(loads):.1f})")
                for label, _ in builds:
                    firsts, mains, walls, rsss, counts = figures[label]
                    indent = "  "
                    if len(builds) > 1:
                        print(f"  {label}:")
                        indent = "    "
                    print(f"{indent}requests per run: {sorted(set(counts))}")
                    print(f"{indent}exec to first request: {median_text([v * 1000 for v in firsts], 'ms')}")
                    print(f"{indent}exec to main request:  {median_text([v * 1000 for v in mains], 'ms')}")
                    print(f"{indent}wall: {median_text([v * 1000 for v in walls], 'ms')}")
                    print(f"{indent}peak RSS: {median_text([v / 1024 for v in rsss if v is not None], 'MiB')}")
        finally:
            service.stop()
        if args.keep:
            shutil.copytree(home, args.keep, dirs_exist_ok=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
