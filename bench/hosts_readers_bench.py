#!/usr/bin/python3
"""Readers of the kept host list beside one writer, against the built `vyr` (no nodes):
HOSTS hosts, READERS viewers that read GET /hosts (gzip, as the console does) over and over,
one administrator who changes one host after another, and a probe that asks GET /health every
PROBE_MS. Three phases of SECONDS each in one run: readers alone (the floor of /health), the
writer alone (the floor of its throughput), then both; each prints /health p50/p99 and the
requests per second of readers and writer, and the last line the ratios to the floors.

    /usr/bin/python3 bench/hosts_readers_bench.py [path/to/vyr]
    HOSTS=1500 READERS=8 SECONDS=15 PROBE_MS=20 /usr/bin/python3 bench/hosts_readers_bench.py
"""
import http.client
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vyr_stack  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("VYR_BIN", "build/cmd/app/vyr")
HOSTS = int(os.environ.get("HOSTS", "1500"))
READERS = int(os.environ.get("READERS", "8"))
SECONDS = float(os.environ.get("SECONDS", "15"))
PROBE_MS = float(os.environ.get("PROBE_MS", "20"))
VIEWER_PASSWORD = "bench-viewer-password"


class Conn:
    """One keep-alive connection that reads whole answers and keeps only their status."""

    def __init__(self, port, token="", gzip=False):
        self.port, self.headers = port, {}
        if token:
            self.headers["Authorization"] = "Bearer " + token
        if gzip:
            self.headers["Accept-Encoding"] = "gzip"
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

    def call(self, method, route, body=None):
        headers = dict(self.headers)
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        for attempt in (0, 1):
            try:
                self.conn.request(method, "/api/v1" + route, data, headers)
                answer = self.conn.getresponse()
                text = answer.read()
                return answer.status, text
            except (http.client.HTTPException, ConnectionError):
                self.conn.close()
                if attempt:
                    raise
        return 0, b""


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def phase(port, admin_token, viewer_token, hosts, readers, writer):
    stop = threading.Event()
    counts = {"reads": 0, "writes": 0, "failed": 0}
    lock = threading.Lock()
    health = []

    def read_loop():
        conn = Conn(port, viewer_token, gzip=True)
        while not stop.is_set():
            status, _ = conn.call("GET", "/hosts")
            with lock:
                counts["reads" if status == 200 else "failed"] += 1

    def write_loop():
        conn = Conn(port, admin_token)
        i = 0
        while not stop.is_set():
            host = hosts[i % len(hosts)]
            i += 1
            body = vyr_stack.host_body(host["index"])
            body["target_port"] = 8000 + i % 1000
            status, _ = conn.call("PUT", "/hosts/%d" % host["id"], body)
            with lock:
                counts["writes" if status == 200 else "failed"] += 1

    def probe_loop():
        conn = Conn(port)
        while not stop.is_set():
            began = time.perf_counter()
            status, _ = conn.call("GET", "/health")
            if status == 200:
                health.append((time.perf_counter() - began) * 1000)
            time.sleep(max(0.0, PROBE_MS / 1000 - (time.perf_counter() - began)))

    threads = [threading.Thread(target=read_loop) for _ in range(readers)]
    if writer:
        threads.append(threading.Thread(target=write_loop))
    threads.append(threading.Thread(target=probe_loop))
    began = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(SECONDS)
    stop.set()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    return {"p50": percentile(health, 50), "p99": percentile(health, 99), "probes": len(health),
            "reads": counts["reads"] / took, "writes": counts["writes"] / took, "failed": counts["failed"]}


def main():
    vyr = vyr_stack.Vyr(BINARY, {"reconcile_interval_seconds": 0})
    try:
        admin = vyr.start()
        vyr_stack.create_site(admin)
        began = time.monotonic()
        hosts = []
        for i in range(HOSTS):
            host = admin.created("/hosts", vyr_stack.host_body(i))
            hosts.append({"id": host["id"], "index": i})
        print("%d hosts created in %.0f s" % (HOSTS, time.monotonic() - began))
        admin.created("/users", {"username": "viewer", "email": "viewer@example.test", "password": VIEWER_PASSWORD,
                                 "roles": ["viewer"]})
        viewer = admin.expect(200, "POST", "/auth/login", {"username": "viewer", "password": VIEWER_PASSWORD})["token"]
        # A reader may get the list kept before while the fresh one is made apart.
        reader = Conn(vyr.config["port"], viewer)
        while len(json.loads(reader.call("GET", "/hosts")[1])) < HOSTS:
            time.sleep(0.1)
        status, body = Conn(vyr.config["port"], viewer, gzip=True).call("GET", "/hosts")
        print("GET /hosts: %d, %.1f KiB gzipped" % (status, len(body) / 1024))

        port = vyr.config["port"]
        rows = [("readers alone", phase(port, admin.token, viewer, hosts, READERS, False)),
                ("writer alone", phase(port, admin.token, viewer, hosts, 0, True)),
                ("readers and writer", phase(port, admin.token, viewer, hosts, READERS, True))]
        print("\n| phase | /health p50 ms | /health p99 ms | probes | reads/s | writes/s | failed |")
        print("|---|---|---|---|---|---|---|")
        for name, r in rows:
            print("| %s | %.2f | %.2f | %d | %.0f | %.1f | %d |" % (name, r["p50"], r["p99"], r["probes"], r["reads"],
                                                                  r["writes"], r["failed"]))
        floor, writer, both = rows[0][1], rows[1][1], rows[2][1]
        print("\n%d hosts, %d readers: /health p50 %.2fx and p99 %.2fx of readers alone; writer %.2fx of its "
              "throughput alone" % (HOSTS, READERS, both["p50"] / floor["p50"], both["p99"] / floor["p99"],
                                    both["writes"] / writer["writes"] if writer["writes"] else float("nan")))
    finally:
        vyr.close()


if __name__ == "__main__":
    main()
