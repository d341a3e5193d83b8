#!/usr/bin/env python3
"""Half-open connections against the app under a low descriptor limit.

Starts the app (headless, its own HOME) under `prlimit --nofile=LIMIT`, opens COUNT
connections that send half a request head and then nothing, measures the app's CPU
use over a few seconds, then times one real request (GET /local/info with the token)
while the half-open connections are still held.

    bench/bridge/halfopen.py [BIN_DIR] [--count 256] [--limit 64] [--seconds 5]
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def real_request(port, token, limit):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
            s.settimeout(limit)
            s.sendall(f"GET /local/info HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Local-Token: {token}\r\n"
                      "Connection: close\r\n\r\n".encode())
            reply = s.recv(64)
    except OSError as e:
        return f"failed ({e.__class__.__name__})", time.monotonic() - start
    return reply.split(b"\r\n", 1)[0].decode(errors="replace"), time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin_dir", nargs="?", default=os.path.join(os.path.dirname(__file__), "../../build/release/bin"))
    ap.add_argument("--count", type=int, default=256)
    ap.add_argument("--limit", type=int, default=64)
    ap.add_argument("--seconds", type=float, default=5)
    args = ap.parse_args()

    root = tempfile.mkdtemp(prefix="orvantis-halfopen-")
    port = free_port()
    os.makedirs(f"{root}/orv")
    with open(f"{root}/orv/config.json", "w") as f:
        json.dump({"bridge_port": port}, f)
    env = dict(os.environ, HOME=root, ORVANTIS_HOME=f"{root}/orv", ORVANTIS_HEADLESS="1", SHELL="/bin/sh")
    app = subprocess.Popen(["prlimit", f"--nofile={args.limit}:{args.limit}", "--",
                            os.path.join(args.bin_dir, "orvantis")],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        for line in app.stdout:
            if b"\xe6\x9c\x8d\xe5\x8a\xa1\xe8\xbf\x90\xe8\xa1\x8c\xe4\xb8\xad" in line:  # "服务运行中"
                break
        token = json.load(open(f"{root}/orv/config.json"))["bridge_token"]
        status, took = real_request(port, token, 5)
        print(f"before the flood: {status} in {took:.3f} s")

        held = []
        for _ in range(args.count):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            held.append(s)
        time.sleep(0.5)
        for s in held:
            try:
                s.send(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode())
            except OSError:
                pass

        hz = os.sysconf("SC_CLK_TCK")
        t0, c0 = time.monotonic(), cpu_ticks(app.pid)
        time.sleep(args.seconds)
        t1, c1 = time.monotonic(), cpu_ticks(app.pid)
        print(f"app CPU with {args.count} half-open connections (nofile={args.limit}): "
              f"{100 * (c1 - c0) / hz / (t1 - t0):.0f} %")
        status, took = real_request(port, token, 60)
        print(f"real request during the flood: {status} in {took:.3f} s")
        for s in held:
            s.close()
    finally:
        os.killpg(app.pid, signal.SIGTERM)
        app.wait()


if __name__ == "__main__":
    main()
