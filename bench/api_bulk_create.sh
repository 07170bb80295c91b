#!/usr/bin/env bash
# Creating hosts one by one over POST /api/v1/hosts: the time of each block of 500 creates and
# the total, for each count on a fresh `vyr` (temporary data directory, free loopback port,
# reconciler off, so the nodes are never called and need not exist), then the ratio of the
# last total to the first. The fleet: one site with NODES proxy nodes and one DNS node; the
# hosts are shaped as bench/api_load.sh creates them. One keep-alive connection; the client's
# own CPU time is printed beside each total, to show it is small against the server's.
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
totals = []
for count in counts:
    vyr = Vyr(binary, {"reconcile_interval_seconds": 0})
    try:
        client = vyr.start()
        add_nodes(client, create_site(client)["id"], [nowhere] * nodes, nowhere)
        bodies = [host_body(i) for i in range(count)]
        print("\n== %d hosts" % count)
        started, cpu = time.perf_counter(), time.process_time()
        block_started = started
        for i, body in enumerate(bodies, 1):
            client.created("/hosts", body)
            if i % block == 0 or i == count:
                now = time.perf_counter()
                done = (i - 1) % block + 1
                print("creates %5d-%5d: %8.2f s  %7.1f ms/create" % (i - done + 1, i, now - block_started,
                                                                     (now - block_started) * 1000 / done), flush=True)
                block_started = now
        total, cpu = time.perf_counter() - started, time.process_time() - cpu
        totals.append(total)
        print("total %d creates: %.2f s, %.1f ms/create (client CPU %.2f s)" % (count, total, total * 1000 / count, cpu))
    finally:
        vyr.close()
if len(totals) > 1:
    print("\nratio of totals %d / %d: %.2f (linear would be %.2f)" % (counts[-1], counts[0], totals[-1] / totals[0],
                                                                     counts[-1] / counts[0]))
PY
