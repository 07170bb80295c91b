#!/usr/bin/env bash
# Creating hosts one by one over POST /api/v1/hosts: the time of each block of 500 creates and
# the total, for each count on a fresh `vyr` (temporary data directory, free loopback port,
# reconciler off, so the nodes are never called and need not exist), then the ratio of the
# last total to the first. The fleet: one site with NODES proxy nodes and one DNS node; the
# hosts are shaped as bench/api_load.sh creates them. One keep-alive connection; the client's
# own CPU time is printed beside each total, to show it is small against the server's. The
# server's CPU time (user and system, from /proc) is printed beside each block and total: on a
# loaded machine the wall time of a block also holds the waits for a core, its CPU time less so.
#
#   bench/api_bulk_create.sh [count...]          (default: 1000 5000; NODES=2)
#   NODES=20 VYR_BIN=build/cmd/app/vyr bench/api_bulk_create.sh 1000
set -euo pipefail

exec /usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "${VYR_BIN:-build/cmd/app/vyr}" "${NODES:-2}" "$@" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from vyr_stack import Vyr, add_nodes, create_site, host_body

binary, nodes, counts = sys.argv[2], int(sys.argv[3]), [int(c) for c in sys.argv[4:]] or [1000, 5000]
block = 500
# Nothing listens on the discard port of loopback; the reconciler that would call it is off.
nowhere = "http://127.0.0.1:9"
print("vyr %s, %d cores, %d proxy nodes + 1 DNS node in one site" % (binary, os.cpu_count(), nodes))
tick = os.sysconf("SC_CLK_TCK")


def server_cpu(pid):
    """User plus system CPU seconds of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


totals, cpus = [], []
for count in counts:
    vyr = Vyr(binary, {"reconcile_interval_seconds": 0})
    try:
        client = vyr.start()
        add_nodes(client, create_site(client)["id"], [nowhere] * nodes, nowhere)
        bodies = [host_body(i) for i in range(count)]
        print("\n== %d hosts" % count)
        pid = vyr.proc.pid
        started, cpu, served = time.perf_counter(), time.process_time(), server_cpu(pid)
        block_started, block_served = started, served
        for i, body in enumerate(bodies, 1):
            client.created("/hosts", body)
            if i % block == 0 or i == count:
                now, now_served = time.perf_counter(), server_cpu(pid)
                done = (i - 1) % block + 1
                print("creates %5d-%5d: %8.2f s  %7.1f ms/create  server CPU %6.1f ms/create" %
                      (i - done + 1, i, now - block_started, (now - block_started) * 1000 / done,
                       (now_served - block_served) * 1000 / done), flush=True)
                block_started, block_served = now, now_served
        total, cpu, served = time.perf_counter() - started, time.process_time() - cpu, server_cpu(pid) - served
        totals.append(total)
        cpus.append(served)
        print("total %d creates: %.2f s, %.1f ms/create (client CPU %.2f s, server CPU %.2f s)" %
              (count, total, total * 1000 / count, cpu, served))
    finally:
        vyr.close()
if len(totals) > 1:
    print("\nratio of totals %d / %d: %.2f (linear would be %.2f)" % (counts[-1], counts[0], totals[-1] / totals[0],
                                                                     counts[-1] / counts[0]))
    print("ratio of server CPU %d / %d: %.2f" % (counts[-1], counts[0], cpus[-1] / cpus[0]))
PY
