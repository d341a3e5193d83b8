#!/usr/bin/env python3
"""Time from process start to the port accepting connections, and idle resident memory,
of the app (headless) against the floor of a minimal Boost.Beast server, interleaved
in the same run; medians and the ratios.

Usage: bench/app/startup.py [BIN_DIR] [RUNS]   (BIN_DIR: build/release/bin)
The reader polls connect() in a tight loop; one attempt costs some tens of
microseconds, well under the times measured."""
import os, socket, statistics, subprocess, sys, tempfile, time, shutil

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


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(argv, env, port, idle):
    start = time.perf_counter_ns()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 10_000_000_000
    while not ready(port):
        if time.perf_counter_ns() > deadline or p.poll() is not None:
            p.kill()
            sys.exit(f"{argv[0]} did not accept connections on port {port} within 10 s")
    elapsed = (time.perf_counter_ns() - start) / 1e6
    rss = None
    if idle:
        time.sleep(2)
        rss = rss_kb(p.pid)
    p.send_signal(2)
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return elapsed, rss


def app_run(idle):
    tmp = tempfile.mkdtemp()
    try:
        port = free_port()
        os.makedirs(f"{tmp}/home")
        os.makedirs(f"{tmp}/orv")
        with open(f"{tmp}/orv/config.json", "w") as f:
            f.write(f'{{"bridge_port": {port}}}')
        env = dict(os.environ, HOME=f"{tmp}/home", ORVANTIS_HOME=f"{tmp}/orv", ORVANTIS_HEADLESS="1")
        return measure([f"{bin_dir}/orvantis"], env, port, idle)
    finally:
        shutil.rmtree(tmp)


def floor_run(idle):
    port = free_port()
    return measure([f"{bin_dir}/minimal_server", str(port)], dict(os.environ), port, idle)


app_t, floor_t, app_m, floor_m = [], [], [], []
for i in range(runs):
    idle = i % 4 == 0   # memory on every fourth run; the 2 s idle wait is not timed
    for run, times, mems in ((floor_run, floor_t, floor_m), (app_run, app_t, app_m)):
        t, m = run(idle)
        times.append(t)
        if m is not None:
            mems.append(m)

a, f = statistics.median(app_t), statistics.median(floor_t)
am, fm = statistics.median(app_m), statistics.median(floor_m)
print(f"start to port-ready: app {a:.2f} ms, minimal server {f:.2f} ms, ratio {a / f:.2f} (medians of {runs} interleaved runs)")
print(f"idle resident memory: app {am / 1024:.1f} MB, minimal server {fm / 1024:.1f} MB, ratio {am / fm:.2f}")
