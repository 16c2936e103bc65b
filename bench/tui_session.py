#!/usr/bin/env python3
"""The full-screen UI of the real binary on a pseudo-terminal, against the scripted model service:

- keystroke-to-frame latency: from a key byte written to the end of the next synchronized
  update, with an empty session and after a 10,000-line answer (goal: median under 5 ms, no
  sample above 33 ms);
- CPU time over 10 idle seconds (goal: under 10 ms);
- idle RSS with an empty session and after that answer (goal: under 64 MiB);
- time to the first frame with a 200 MB prompt history beside an empty one (goal: within 10%).

Usage: bench/tui_session.py [--bin build/default/cli/pavix]
                            [--server build/default/tests/support/fake_model_server/fake_model_server]
                            [--keys 100] [--runs 5]
"""
import argparse
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

END_SYNC = b"\x1b[?2026l"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    """pavix on a pty of 120x40; output is read as it comes and kept."""

    def __init__(self, pavix, env, cwd):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        self.proc = subprocess.Popen([pavix], stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                                     start_new_session=True)
        os.close(slave)
        self.out = bytearray()

    def read(self, timeout):
        r, _, _ = select.select([self.master], [], [], max(timeout, 0))
        if not r:
            return False
        try:
            data = os.read(self.master, 1 << 16)
        except OSError:
            return False
        self.out += data
        return bool(data)

    def wait_for(self, needle, timeout=30.0, start=0):
        deadline = time.monotonic() + timeout
        while self.out.find(needle, start) < 0:
            if time.monotonic() > deadline:
                tail = bytes(self.out[-2000:]).decode("utf-8", "replace")
                raise TimeoutError(f"no {needle!r} within {timeout} s; the output ends with:\n{tail}")
            self.read(deadline - time.monotonic())
        return self.out.find(needle, start)

    def drain(self, quiet=0.3, limit=30.0):
        """Reads until the output has been quiet for `quiet` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.read(quiet):
            pass

    def key_latency_ms(self, byte):
        self.drain(0.1)
        start = len(self.out)
        t0 = time.perf_counter()
        os.write(self.master, byte)
        self.wait_for(END_SYNC, 5.0, start)
        return (time.perf_counter() - t0) * 1000.0

    def cpu_ms(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000.0 / CLK_TCK

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return None

    def close(self):
        try:
            os.write(self.master, b"\x15/exit\r")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def latencies(session, count):
    samples = []
    for i in range(count):
        samples.append(session.key_latency_ms(b"a" if i % 2 == 0 else b"\x7f"))
    return samples


def summary(samples, unit="ms"):
    return (f"median {statistics.median(samples):.2f} {unit}, max {max(samples):.2f} {unit} "
            f"({len(samples)} samples)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build/default/cli/pavix")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    parser.add_argument("--keys", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    pavix = os.path.abspath(args.bin)
    root = tempfile.mkdtemp(prefix="pavix-tui-session-")
    server = None
    try:
        home = os.path.join(root, "home")
        work = os.path.join(root, "work")
        os.makedirs(os.path.join(home, ".pavix"))
        os.makedirs(work)
        answer = "".join(f"line {i} of a long answer\n" for i in range(10000)) + "THE END\n"
        script = os.path.join(root, "script.json")
        with open(script, "w") as f:
            json.dump({"answers": [{"match": "long", "blocks": [{"type": "text", "text": answer, "pieces": 500}]},
                                   {"text": "ok", "repeat": True}]}, f)
        port = free_port()
        server = subprocess.Popen([os.path.abspath(args.server), "--port", str(port), "--script", script],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
            f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                    f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n')
        env = dict(os.environ, HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1", PAVIX_FULLSCREEN="1",
                   TERM="xterm-256color")

        s = Session(pavix, env, work)
        s.wait_for(b"Type a task")
        s.drain()
        print("keystroke to frame, empty session:", summary(latencies(s, args.keys)))
        print("idle RSS, empty session: %.1f MiB" % s.rss_mib())
        before = s.cpu_ms()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            s.read(end - time.monotonic())
        print("CPU over 10 idle seconds: %.1f ms" % (s.cpu_ms() - before))
        os.write(s.master, b"long\r")
        # Rows of one paragraph are drawn one under the other, so a frame may write only the digits
        # that changed: the end mark is looked for, not the last number.
        s.wait_for(b"END", 60)
        # A frame writes only the cells that changed, so the last line's text need not arrive
        # whole: the answer has ended once the output stays quiet.
        s.drain(2.0, 120)
        print("keystroke to frame, after a 10,000-line answer:", summary(latencies(s, args.keys)))
        print("idle RSS, after a 10,000-line answer: %.1f MiB" % s.rss_mib())
        s.close()

        def first_frame_ms():
            t0 = time.perf_counter()
            s = Session(pavix, env, work)
            s.wait_for(END_SYNC)
            ms = (time.perf_counter() - t0) * 1000.0
            s.close()
            return ms

        history = os.path.join(home, "history.jsonl")
        big_history = os.path.join(root, "history-200mb.jsonl")
        line = json.dumps({"display": "x" * 180, "timestamp_ms": 1, "project": "/some/other/project",
                           "session_id": "s", "bash": False}) + "\n"
        with open(big_history, "w") as f:
            block = line * 1000
            for _ in range(200 * 1024 * 1024 // len(block) + 1):
                f.write(block)
        os.sync()
        # Runs alternate between the two, so a machine that gets busier hurts both alike.
        empty, big = [], []
        for _ in range(args.runs):
            if os.path.exists(history):
                os.unlink(history)
            empty.append(first_frame_ms())
            os.link(big_history, history)
            big.append(first_frame_ms())
        print("first frame, empty history:", summary(empty))
        print("first frame, 200 MB history:", summary(big))
        print("ratio of medians: %.3f" % (statistics.median(big) / statistics.median(empty)))
    finally:
        if server:
            server.send_signal(signal.SIGTERM)
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
