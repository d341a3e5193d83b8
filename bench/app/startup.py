#!/usr/bin/env python3
"""Time from process start to the port accepting connections, and idle resident memory,
of the app (headless) against the floor of a minimal Boost.Beast server, interleaved
in the same run; medians and the ratios. The app is timed twice: a first start on a
fresh home (it writes its token to the settings, with an fsync) and a later start on
the home an earlier run left. The shared libraries mapped at idle are counted.

The app takes its port before the rest of its start-up and reads no request until
that is done, so the port accepts before the app answers. The time to the first
answer (the status line of a GET /, sent as soon as the port accepts) is printed
too, on the runs that do not measure memory.

Two floors: minimal_server, linked as anyone would (the C++ runtime shared; the goal's
floor), and, when built, minimal_server_linked, the same server linked as the
project's programs are (the C++ runtime inside): the app's time over the latter is
what its own start-up work costs.

Usage: bench/app/startup.py [BIN_DIR] [RUNS]   (BIN_DIR: build/release/bin)
The reader polls connect() in a tight loop; one attempt costs some tens of
microseconds, well under the times measured."""
import json, os, socket, statistics, subprocess, sys, tempfile, time, shutil

bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/release/bin"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 21


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ready(port):
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def libraries(pid):
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            path = line.split()[5] if len(line.split()) > 5 else ""
            base = os.path.basename(path)
            if base.endswith(".so") or ".so." in base:
                names.add(path)
    return len(names)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def first_answer(port):
    """Sends GET / and waits for the first bytes of the answer."""
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        if not s.recv(1):
            sys.exit(f"port {port} closed without an answer")
    finally:
        s.close()


def measure(argv, env, port, idle):
    """(ms to port-ready, ms to the first answer or None, (rss kB, libraries) or None)"""
    start = time.perf_counter_ns()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 10_000_000_000
    while not ready(port):
        if time.perf_counter_ns() > deadline or p.poll() is not None:
            p.kill()
            sys.exit(f"{argv[0]} did not accept connections on port {port} within 10 s")
    elapsed = (time.perf_counter_ns() - start) / 1e6
    answered, rss = None, None
    if idle:
        time.sleep(2)
        rss = (rss_kb(p.pid), libraries(p.pid))
    else:
        first_answer(port)
        answered = (time.perf_counter_ns() - start) / 1e6
    p.send_signal(2)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return elapsed, answered, rss


def app_start(home, idle):
    port = free_port()
    cfg_file = f"{home}/orv/config.json"
    cfg = json.load(open(cfg_file)) if os.path.exists(cfg_file) else {}
    cfg["bridge_port"] = port
    with open(cfg_file, "w") as f:
        json.dump(cfg, f)
    env = dict(os.environ, HOME=f"{home}/home", ORVANTIS_HOME=f"{home}/orv", ORVANTIS_HEADLESS="1")
    return measure([f"{bin_dir}/orvantis"], env, port, idle)


def app_run(idle):
    tmp = tempfile.mkdtemp()
    try:
        os.makedirs(f"{tmp}/home")
        os.makedirs(f"{tmp}/orv")
        return app_start(tmp, idle)
    finally:
        shutil.rmtree(tmp)


LATER = tempfile.mkdtemp()
os.makedirs(f"{LATER}/home")
os.makedirs(f"{LATER}/orv")
app_start(LATER, False)


def later_run(idle):
    return app_start(LATER, idle)


def floor_run(idle):
    port = free_port()
    return measure([f"{bin_dir}/minimal_server", str(port)], dict(os.environ), port, idle)


def linked_run(idle):
    port = free_port()
    return measure([f"{bin_dir}/minimal_server_linked", str(port)], dict(os.environ), port, idle)


have_linked = os.path.exists(f"{bin_dir}/minimal_server_linked")
kinds = {k: ([], [], []) for k in ("floor", "linked", "app", "later")}   # times, answers, memories
plan = [("floor", floor_run), ("app", app_run), ("later", later_run)] + ([("linked", linked_run)] if have_linked else [])
for i in range(runs):
    idle = i % 4 == 0   # memory on every fourth run; the 2 s idle wait is not timed
    for kind, run in plan:
        t, answered, m = run(idle and kind in ("floor", "app"))
        times, answers, mems = kinds[kind]
        times.append(t)
        if answered is not None:
            answers.append(answered)
        if m is not None:
            mems.append(m)
shutil.rmtree(LATER)

med = {k: (statistics.median(v[0]) if v[0] else None, statistics.median(v[1]) if v[1] else None) for k, v in kinds.items()}
f, fa = med["floor"]
a, aa = med["app"]
l, la = med["later"]
app_m, floor_m = kinds["app"][2], kinds["floor"][2]
am, fm = statistics.median(m for m, _ in app_m), statistics.median(m for m, _ in floor_m)
al, fl = max(n for _, n in app_m), max(n for _, n in floor_m)
print(f"start to port-ready: app {a:.2f} ms, minimal server {f:.2f} ms, ratio {a / f:.2f} (medians of {runs} interleaved runs)")
print(f"later start, same home: app {l:.2f} ms, ratio {l / f:.2f}")
print(f"start to first answer: app {aa:.2f} ms (later start {la:.2f} ms), minimal server {fa:.2f} ms, "
      f"ratios {aa / fa:.2f} and {la / fa:.2f}")
if have_linked:
    k, ka = med["linked"]
    print(f"minimal server linked as the app is: port-ready {k:.2f} ms, first answer {ka:.2f} ms; "
          f"app over it: first start {a / k:.2f}, later start {l / k:.2f}")
print(f"idle resident memory: app {am / 1024:.1f} MB, minimal server {fm / 1024:.1f} MB, ratio {am / fm:.2f}")
print(f"shared libraries mapped at idle: app {al}, minimal server {fl}")
