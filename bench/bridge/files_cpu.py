#!/usr/bin/env python3
"""CPU time the app spends per GET /local/files on a 20-file workspace, against the
guarded GET /local/conversations/current floor, interleaved in the same run. The app's
own time on a CPU, all threads (from /proc) is read around each batch of requests sent over
one kept-alive connection, so the client's cost is not counted.

Usage: bench/bridge/files_cpu.py BIN [REQUESTS] [ROUNDS]   (BIN: build/release/bin/orvantis)"""
import http.client, json, os, re, socket, statistics, subprocess, sys, tempfile, time, shutil

bin_path = sys.argv[1]
requests = int(sys.argv[2]) if len(sys.argv) > 2 else 500
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 7


def cpu_seconds(pid):
    # Every thread's time on a CPU, in nanoseconds (schedstat is finer than the clock ticks of stat).
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total / 1e9


tmp = tempfile.mkdtemp()
try:
    for d in ("home", "orv", "ws"):
        os.makedirs(f"{tmp}/{d}")
    for i in range(1, 21):
        with open(f"{tmp}/ws/f{i}.txt", "w") as f:
            f.write("x\n")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with open(f"{tmp}/orv/config.json", "w") as f:
        json.dump({"bridge_port": port, "assistant_workspace": f"{tmp}/ws"}, f)
    env = dict(os.environ, HOME=f"{tmp}/home", ORVANTIS_HOME=f"{tmp}/orv", ORVANTIS_HEADLESS="1", SHELL="/bin/sh")
    p = subprocess.Popen([bin_path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 10
        token = None
        while time.time() < deadline and token is None:
            try:
                token = json.load(open(f"{tmp}/orv/config.json")).get("bridge_token")
                socket.create_connection(("127.0.0.1", port)).close()
            except (OSError, ValueError):
                token = None
                time.sleep(0.05)
        if token is None:
            sys.exit("the app did not start")
        conn = http.client.HTTPConnection("127.0.0.1", port)

        def batch(path):
            before = cpu_seconds(p.pid)
            for _ in range(requests):
                conn.request("GET", path, headers={"X-Local-Token": token})
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    sys.exit(f"{path}: HTTP {r.status}")
            return (cpu_seconds(p.pid) - before) / requests * 1e6

        batch("/local/files")
        files, floor = [], []
        for _ in range(rounds):
            floor.append(batch("/local/conversations/current"))
            files.append(batch("/local/files"))
        f, g = statistics.median(files), statistics.median(floor)
        print(f"app CPU per request: /local/files {f:.1f} µs, guarded GET floor {g:.1f} µs, ratio {f / g:.2f} "
              f"(medians of {rounds} batches of {requests})")
    finally:
        p.send_signal(2)
        p.wait(5)
finally:
    shutil.rmtree(tmp)
