#!/usr/bin/env python3
"""Start-up of the real binary: `pavix --version` against `git --version` and `/bin/true` run
pair by pair, the time from exec to the first request the model service sees beside curl posting
the same body to the same service (interleaved pairs, and their ratio), the start-up marks the run
logs, a headless run against the scripted model service on loopback, runs of five, ten and twenty
tool calls, and the headless run in a project with 1,000 skills. Medians of the wall time, the peak
RSS and the start-up marks (`build_stack_done`, the first request handed to the provider, and for
the skills run the `memory_loaded` to `skills_loaded` interval), checked against the goals.

With --baseline, an earlier build of the binary is measured in the same run, interleaved with
this one: its --version beside the others, its exec-to-first-request times (in the same rounds as
this build's and curl's), its start-up marks and the peak RSS of its five- and twenty-tool runs,
printed beside this build's. Each build runs in a home of its own (the same configuration), so
that neither reads what the other wrote (a record one version writes may be one the other
refuses).

With --first-request-only, only the exec-to-first-request rounds and the start-up marks are taken.

Usage: bench/startup.py [--runs N] [--bin build/default/cli/pavix] [--baseline OTHER_PAVIX]
                        [--server build/default/tests/support/fake_model_server/fake_model_server]
                        [--first-request-only]
"""
import argparse
import json
import os
import random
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


def timed_run(cmd, env=None):
    """Wall and CPU seconds of one run (CPU from the child's own rusage)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    _pid, _status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = 0
    return wall, usage.ru_utime + usage.ru_stime


def side_by_side(commands, rounds):
    """Runs the commands (name, argv, environment) in turn, in a fresh random order each round, so
    that each round's figures share the machine's state. Returns {name: ([wall ms], [cpu ms])}."""
    out = {name: ([], []) for name, _, _ in commands}
    for _, cmd, env in commands:
        timed_run(cmd, env)
    for _ in range(rounds):
        order = list(commands)
        random.shuffle(order)
        for name, cmd, env in order:
            wall, cpu = timed_run(cmd, env)
            out[name][0].append(wall * 1000)
            out[name][1].append(cpu * 1000)
    return out


def first_request_ms(cmd, request_log, env=None):
    """Milliseconds from just before the spawn to the model service logging the first request,
    watched by polling the service's request log every tenth of a millisecond or so (not in a busy
    loop, which would take a processor from the run it measures)."""
    size = os.path.getsize(request_log) if os.path.exists(request_log) else 0
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    seen = None
    while seen is None and proc.poll() is None:
        if os.path.exists(request_log) and os.path.getsize(request_log) > size:
            seen = time.perf_counter() - start
        else:
            time.sleep(0.0001)
    if seen is None and os.path.exists(request_log) and os.path.getsize(request_log) > size:
        seen = time.perf_counter() - start
    proc.wait()
    return None if seen is None else seen * 1000


def last_request(request_log):
    """The headers and the body (as JSON text) of the last request the model service logged."""
    with open(request_log, encoding="utf-8") as f:
        lines = f.read().splitlines()
    entry = json.loads(lines[-1])
    body = entry["body"]
    text = body if isinstance(body, str) else json.dumps(body, ensure_ascii=False, separators=(",", ":"))
    return entry["headers"], text


def curl_command(curl, url, headers, body_path):
    """curl posting the body in `body_path` to `url` with the request's own headers, its answer
    read whole and thrown away, as pavix's first request does. No `Expect: 100-continue` round
    trip: pavix sends none."""
    cmd = [curl, "-sS", "-o", "/dev/null", "-X", "POST", url, "--data-binary", "@" + body_path, "-H", "Expect:"]
    for name in ("accept", "authorization", "content-type", "user-agent"):
        if name in headers:
            cmd += ["-H", f"{name}: {headers[name]}"]
    return cmd


PHASES = ("cli_parsed", "config_loaded", "build_stack_done", "message_input_built", "first_provider_request")


def startup_marks(cmd, log, env=None):
    """{phase: elapsed_ms} of one run, from the debug log it writes."""
    if os.path.exists(log):
        os.remove(log)
    run_once(cmd, env)
    marks = {}
    if os.path.exists(log):
        for line in open(log, encoding="utf-8", errors="replace").read().splitlines():
            m = re.search(r'phase="([a-z_]+)" elapsed_ms=(\d+)', line)
            if m:
                marks[m.group(1)] = int(m.group(2))
    return marks


def report_marks(builds, rounds):
    """Medians of the start-up marks of each build (name, command, environment, its debug log),
    run in turn."""
    got = {name: {p: [] for p in PHASES} for name, _, _, _ in builds}
    for _ in range(rounds):
        order = list(builds)
        random.shuffle(order)
        for name, cmd, env, log in order:
            marks = startup_marks(cmd, log, env)
            for p in PHASES:
                if p in marks:
                    got[name][p].append(marks[p])
    print("start-up marks, elapsed ms since exec (medians of %d runs each, min-max)" % rounds)
    print("  " + " " * 12 + "".join(f"{p:>24}" for p in PHASES))
    for name, _, _, _ in builds:
        cells = []
        for p in PHASES:
            v = got[name][p]
            cells.append(f"{statistics.median(v):g} ({min(v)}-{max(v)})" if v else "-")
        print(f"  {name:12}" + "".join(f"{c:>24}" for c in cells))


def first_request_rounds(commands, request_log, rounds):
    """Exec to the first request the service logs for each (name, command, environment), in a
    fresh random order each round. Returns {name: [ms]} (None where the service saw nothing)."""
    out = {name: [] for name, _, _ in commands}
    for _ in range(rounds):
        order = list(commands)
        random.shuffle(order)
        for name, cmd, env in order:
            out[name].append(first_request_ms(cmd, request_log, env))
    return out


def quartiles_text(values):
    values = [v for v in values if v is not None]
    if len(values) < 2:
        return "unknown"
    q = statistics.quantiles(values, n=4)
    return f"{q[0]:.2f} / {q[1]:.2f} / {q[2]:.2f} ms"


def report_first_request(seen, pavix_name, curl_name, goal):
    """The medians of every command, and the ratio of each pavix build to curl in the same rounds."""
    for name, values in seen.items():
        print(f"    {name:12} median {median_text(values, 'ms')}; quartiles {quartiles_text(values)}")
    curl = seen[curl_name]
    for name, values in seen.items():
        if name == curl_name:
            continue
        ratios = [p / c for p, c in zip(values, curl) if p is not None and c]
        if not ratios:
            continue
        medians = [v for v in values if v is not None], [c for c in curl if c is not None]
        of_medians = statistics.median(medians[0]) / statistics.median(medians[1])
        line = (f"    {name} / curl: per round median {statistics.median(ratios):.2f}x "
                f"(quartiles {' / '.join('%.2f' % q for q in statistics.quantiles(ratios, n=4))}); "
                f"of the medians {of_medians:.2f}x")
        if name == pavix_name:
            line += f"; {goal_text(statistics.median(ratios), goal, 'x')}"
        print(line)


def load_text():
    """The machine's load averages over 1, 5 and 15 minutes, as `uptime` prints them."""
    return "%.2f, %.2f, %.2f" % os.getloadavg()


def goal_text(value, goal, unit):
    if value is None:
        return "unknown"
    verdict = "meets" if value <= goal else f"misses by {value - goal:.2f} {unit}"
    return f"goal {goal:g} {unit}: {verdict}"


def median_text(values, unit):
    values = [v for v in values if v is not None]
    if not values:
        return "unknown"
    return f"{statistics.median(values):.2f} {unit} (min {min(values):.2f}, max {max(values):.2f})"


def write_home(home, port):
    """A pavix home whose configuration points at the scripted model service on `port`."""
    os.makedirs(os.path.join(home, ".pavix"))
    with open(os.path.join(home, ".pavix", "config.toml"), "w") as f:
        f.write('default = "fake"\n\n[profiles.fake]\nprovider = "openai_compat"\nmodel = "fake-model"\n'
                f'api_key = "k"\nbase_url = "http://127.0.0.1:{port}/v1/chat/completions"\n')


def home_environment(home):
    """os.environ with `home` as the home and pavix's home."""
    env = dict(os.environ)
    env.update(HOME=home, TEVRA_HOME=home)
    return env


def make_environment(root, server_bin):
    """Under `root`: a home whose configuration points at the scripted model service on loopback
    (started here), a second one alike for a baseline build, a small project for the tools to
    look at, and a project with 1,000 skills. Sets HOME and the like in os.environ and moves into
    the small project. Returns (home, baseline home, work, skilled, server process, request log,
    the service's chat URL)."""
    home = os.path.join(root, "home")
    baseline_home = os.path.join(root, "home-baseline")
    work = os.path.join(root, "work")
    os.makedirs(work)
    # A project with 1,000 skill folders of about 1 KB.
    skilled = os.path.join(root, "work-skills")
    for i in range(1000):
        folder = os.path.join(skilled, ".pavix", "skills", "skill-%d" % i)
        os.makedirs(folder)
        with open(os.path.join(folder, "SKILL.md"), "w") as f:
            f.write("---\nname: skill-%d\ndescription: Handles task family %d of the service.\n---\n%s\n"
                    % (i, i, "x" * 900))
    # A small project for the tools to look at.
    for i in range(20):
        with open(os.path.join(work, "file%d.txt" % i), "w") as f:
            f.write("".join("line %d of file %d: alpha beta gamma\n" % (n, i) for n in range(200)))
    script = os.path.join(root, "script.json")
    # "ten tools" gets ten list_dir calls in one answer, "five tools" one of each of the four
    # read-only tools and one more read_files, "twenty tools" five of each; every other
    # request the text "ok".
    tool_inputs = {
        "read_files": '{"files":[{"path":"file%d.txt"}]}',
        "grep": '{"pattern":"gamma %d"}',
        "list_dir": '{"path":"."}',
        "glob": '{"pattern":"*%d*"}',
    }

    def calls_of(names):
        return ",".join('{"type":"tool_use","id":"c%d","name":"%s","input":%s}'
                        % (i, name, tool_inputs[name].replace("%d", str(i))) for i, name in enumerate(names))

    four = ["read_files", "grep", "list_dir", "glob"]
    answers = [("ten tools", calls_of(["list_dir"] * 10)),
               ("five tools", calls_of(four + ["read_files"])),
               ("twenty tools", calls_of(four * 5))]
    with open(script, "w") as f:
        f.write('{"answers":[%s,{"text":"ok","repeat":true}]}'
                % ",".join('{"match":"%s","blocks":[%s],"repeat":true}' % a for a in answers))
    port = free_port()
    request_log = os.path.join(root, "requests.log")
    server = subprocess.Popen([os.path.abspath(server_bin), "--port", str(port), "--script", script,
                               "--log", request_log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    write_home(home, port)
    write_home(baseline_home, port)
    os.environ.update(HOME=home, TEVRA_HOME=home, TEVRA_OTEL_DISABLE="1")
    os.chdir(work)
    return (home, baseline_home, work, skilled, server, request_log,
            f"http://127.0.0.1:{port}/v1/chat/completions")


def report_version_rounds(pairs, rounds, pavix):
    """Prints the --version rounds of side_by_side: medians, the ratio to git and peak RSS."""
    print("side by side, %d rounds in random order (medians)" % rounds)
    for name, (walls, cpus) in pairs.items():
        print(f"  {name:16} wall {median_text(walls, 'ms')}; CPU {statistics.median(cpus):.2f} ms")
    pavix_walls, git_walls, true_walls = (pairs[n][0] for n in ("pavix --version", "git --version", "/bin/true"))
    ratios = [p / g for p, g in zip(pavix_walls, git_walls)]
    print(f"  pavix/git per round: median {statistics.median(ratios):.2f}x "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f}); {goal_text(statistics.median(ratios), 1.4, 'x')}")
    own = [p - t for p, t in zip(pavix_walls, true_walls)]
    git_own = [g - t for g, t in zip(git_walls, true_walls)]
    print(f"  beyond /bin/true: pavix {statistics.median(own):.2f} ms, git {statistics.median(git_own):.2f} ms")
    rss = [peak_rss_kib([pavix, "--version"]) for _ in range(5)]
    if rss[0] is not None:
        print(f"  pavix --version peak RSS median: {median_text([r / 1024 for r in rss], 'MiB')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--bin", default="build/default/cli/pavix")
    parser.add_argument("--server", default="build/default/tests/support/fake_model_server/fake_model_server")
    parser.add_argument("--baseline", help="an earlier build of pavix, measured beside this one")
    parser.add_argument("--first-request-only", action="store_true",
                        help="measure only exec to the first request (with --baseline: the interleaved pairs)")
    args = parser.parse_args()
    pavix = os.path.abspath(args.bin)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    root = tempfile.mkdtemp(prefix="pavix-startup-")
    try:
        home, baseline_home, work, skilled, server, request_log, url = make_environment(root, args.server)
        base_env = home_environment(baseline_home)
        git = shutil.which("git") or "git"
        true = shutil.which("true", path="/bin:/usr/bin") or "/bin/true"
        commands = [("pavix --version", [pavix, "--version"], None), ("git --version", [git, "--version"], None),
                    ("/bin/true", [true], None)]
        if baseline:
            commands.append(("baseline --version", [baseline, "--version"], base_env))
        # A run of --version takes a few milliseconds, and the machine's load moves a ratio of two
        # such runs by a third from round to round: many rounds make its median steady.
        version_rounds = 0 if args.first_request_only else max(args.runs * 10, 100)
        pairs = side_by_side(commands, version_rounds) if version_rounds else {}
        if pairs:
            report_version_rounds(pairs, version_rounds, pavix)

        os.chdir(work)
        hi = [pavix, "-p", "hi", "--no-session"]
        first_request_ms(hi, request_log)
        # curl posts the body pavix sent, with its headers, to the same service.
        headers, body = last_request(request_log)
        body_path = os.path.join(root, "first-request.json")
        with open(body_path, "w", encoding="utf-8") as f:
            f.write(body)
        curl = curl_command(shutil.which("curl") or "curl", url, headers, body_path)
        first_request_ms(curl, request_log)
        curl_headers, _ = last_request(request_log)
        print("exec to the first request the model service logs: pavix -p hi --no-session, and curl "
              "posting the same body to the same service")
        if curl_headers.get("content-length") != headers.get("content-length"):
            print(f"  (the bodies differ in length: pavix {headers.get('content-length')}, "
                  f"curl {curl_headers.get('content-length')} bytes)")
        print(f"  body {headers.get('content-length')} bytes; load at the start: {load_text()}")
        commands = [("this build", hi, None), ("curl", curl, None)]
        if baseline:
            base_hi = [baseline, "-p", "hi", "--no-session"]
            first_request_ms(base_hi, request_log, base_env)
            commands.append(("baseline", base_hi, base_env))
        # All in turn, in a fresh random order each round, so that the machine's load weighs on
        # them alike (the second of a round finds the pages the first used warm).
        rounds = max(args.runs * 4, 40)
        seen = first_request_rounds(commands, request_log, rounds)
        spawn = [timed_run([true])[0] * 1000 for _ in range(15)]
        print(f"  {rounds} rounds (spawning /bin/true the same way: {median_text(spawn, 'ms')})")
        report_first_request(seen, "this build", "curl", 1.3)
        if baseline:
            diffs = [n - b for n, b in zip(seen["this build"], seen["baseline"]) if n is not None and b is not None]
            if diffs:
                print(f"    this build minus baseline, per round: median {statistics.median(diffs):+.2f} ms")
        print(f"  load at the end: {load_text()}")
        builds = [("this build", hi, None, os.path.join(home, ".pavix", "debug.log"))]
        if baseline:
            builds.append(("baseline", [baseline, "-p", "hi", "--no-session"], base_env,
                           os.path.join(baseline_home, ".pavix", "debug.log")))
        report_marks(builds, max(args.runs, 15))
        if args.first_request_only:
            server.terminate()
            server.wait()
            return 0
        if baseline:
            for label, prompt in (("five tools", "five tools"), ("twenty tools", "twenty tools")):
                now_rss, base_rss = [], []
                for _ in range(min(args.runs, 5)):
                    now_rss.append(peak_rss_kib([pavix, "-p", prompt, "--no-session", "--no-self-check"]))
                    base_rss.append(peak_rss_kib([baseline, "-p", prompt, "--no-session", "--no-self-check"],
                                                 base_env))
                if now_rss[0] is not None and base_rss[0] is not None:
                    print(f"  peak RSS of the {label} run: this build "
                          f"{median_text([r / 1024 for r in now_rss], 'MiB')}; baseline "
                          f"{median_text([r / 1024 for r in base_rss], 'MiB')}")

        goals = {"pavix -p 'five tools' (one each of read_files, grep, list_dir, glob, and read_files)": 20,
                 "pavix -p 'twenty tools' (five each of read_files, grep, list_dir, glob)": 25}
        for name, cmd, cwd in (("pavix --version", [pavix, "--version"], work),
                               ("pavix -p hi --no-session", [pavix, "-p", "hi", "--no-session"], work),
                               ("pavix -p 'ten tools' (10 list_dir calls)",
                                [pavix, "-p", "ten tools", "--no-session", "--no-self-check"], work),
                               ("pavix -p 'five tools' (one each of read_files, grep, list_dir, glob, and read_files)",
                                [pavix, "-p", "five tools", "--no-session", "--no-self-check"], work),
                               ("pavix -p 'twenty tools' (five each of read_files, grep, list_dir, glob)",
                                [pavix, "-p", "twenty tools", "--no-session", "--no-self-check"], work),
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
                if name in goals:
                    print(f"  peak RSS {goal_text(statistics.median(rss) / 1024, goals[name], 'MiB')}")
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
