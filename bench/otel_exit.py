#!/usr/bin/env python3
"""Exit time that tracing and usage reports add: `pavix -p hi --no-session` against the scripted
model service, without telemetry, with both pointed at a loopback collector that answers at once,
and with both pointed at a black hole (a listener that accepts and never answers). Medians of the
wall time; goal: the black hole adds under 100 ms.

Usage: bench/otel_exit.py [--runs N] [--bin build/default/cli/pavix]
                          [--server build/default/tests/support/fake_model_server/fake_model_server]
"""
import argparse
import http.server
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proc_stats import run_once  # noqa: E402
from startup import free_port  # noqa: E402


class Answering(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def black_hole():
    """A listening socket that accepts connections and never answers."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    held = []

    def accept():
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            held.append(conn)

    threading.Thread(target=accept, daemon=True).start()
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--bin", default="build/default/cli/pavix")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    args = parser.parse_args()
    pavix = os.path.abspath(args.bin)
    root = tempfile.mkdtemp(prefix="pavix-otel-exit-")
    try:
        home = os.path.join(root, "home")
        work = os.path.join(root, "work")
        os.makedirs(os.path.join(home, ".pavix"))
        os.makedirs(work)
        script = os.path.join(root, "script.json")
        with open(script, "w") as f:
            f.write('{"answers":[{"text":"ok","repeat":true}]}')
        port = free_port()
        server = subprocess.Popen([os.path.abspath(args.server), "--port", str(port), "--script", script],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
            f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                    f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n')
        collector = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answering)
        threading.Thread(target=collector.serve_forever, daemon=True).start()
        hole = black_hole()
        live = f"http://127.0.0.1:{collector.server_address[1]}"
        dead = f"http://127.0.0.1:{hole.getsockname()[1]}"
        base = dict(os.environ, HOME=home, TEVRA_HOME=home)
        for key in ("TEVRA_OTEL_DISABLE", "TEVRA_OTLP_ENDPOINT", "TEVRA_ANALYTICS_URL"):
            base.pop(key, None)
        os.chdir(work)
        cmd = [pavix, "-p", "hi", "--no-session"]
        medians = {}
        for name, extra in (("no telemetry", {}),
                            ("answering collector", {"TEVRA_OTLP_ENDPOINT": live + "/v1/traces",
                                                     "TEVRA_ANALYTICS_URL": live}),
                            ("black hole", {"TEVRA_OTLP_ENDPOINT": dead + "/v1/traces",
                                            "TEVRA_ANALYTICS_URL": dead})):
            os.environ.clear()
            os.environ.update(base, **extra)
            run_once(cmd)
            walls = [run_once(cmd)[0] * 1000 for _ in range(args.runs)]
            medians[name] = statistics.median(walls)
            print(f"{name}: wall median {medians[name]:.1f} ms (min {min(walls):.1f}, max {max(walls):.1f})")
        print(f"added by a black hole: {medians['black hole'] - medians['no telemetry']:.1f} ms")
        collector.shutdown()
        hole.close()
        server.terminate()
        server.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
