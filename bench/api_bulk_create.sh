#!/usr/bin/env bash
# Creating hosts one by one over POST /api/v1/hosts: the time of each block of 500 creates and
# the total, for each count on a fresh `vyr` (temporary data directory, free loopback port,
# reconciler off, so the nodes are never called and need not exist), then the ratio of the
# last total to the first. The fleet: one site with NODES proxy nodes and one DNS node; the
# hosts are shaped as bench/api_load.sh creates them. One keep-alive connection; the client's
# own CPU time is printed beside each total, to show it is small against the server's. The
# server's CPU time (user and system, from /proc) is printed beside each block and total: on a
# loaded machine the wall time of a block also holds the waits for a core, its CPU time less so.
# Beside each block, the bytes written per create (the log and the checkpoint's copies): the
# work itself, which no drift of the machine changes. Then, unless SIDE_BY_SIDE=0, the largest
# count once more with fresh runs of the smallest beside it, and the ratio against their mean.
#
#   bench/api_bulk_create.sh [count...]          (default: 1000 5000; NODES=2)
#   NODES=20 VYR_BIN=build/cmd/app/vyr bench/api_bulk_create.sh 1000
set -euo pipefail

exec /usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "${VYR_BIN:-build/cmd/app/vyr}" "${NODES:-2}" "$@" <<'PY'
import multiprocessing, os, queue, sys, time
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


def written(pid):
    """Bytes the process has handed to write calls so far (the log, the checkpoint's copies)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def run(count, show=True):
    """`count` creates on a fresh vyr: the total wall time, the server's CPU time, and each
    block's wall time per create."""
    vyr = Vyr(binary, {"reconcile_interval_seconds": 0})
    try:
        client = vyr.start()
        add_nodes(client, create_site(client)["id"], [nowhere] * nodes, nowhere)
        bodies = [host_body(i) for i in range(count)]
        pid = vyr.proc.pid
        started, cpu, served, wrote = time.perf_counter(), time.process_time(), server_cpu(pid), written(pid)
        block_started, block_served, block_wrote = started, served, wrote
        blocks = []
        for i, body in enumerate(bodies, 1):
            client.created("/hosts", body)
            if i % block == 0 or i == count:
                now, now_served, now_wrote = time.perf_counter(), server_cpu(pid), written(pid)
                done = (i - 1) % block + 1
                blocks.append((now - block_started) * 1000 / done)
                if show:
                    print("creates %5d-%5d: %8.2f s  %7.1f ms/create  server CPU %6.1f ms/create  written %5d KiB/create" %
                          (i - done + 1, i, now - block_started, blocks[-1], (now_served - block_served) * 1000 / done,
                           (now_wrote - block_wrote) / 1024 / done), flush=True)
                block_started, block_served, block_wrote = now, now_served, now_wrote
        total, cpu, served = time.perf_counter() - started, time.process_time() - cpu, server_cpu(pid) - served
        if show:
            print("total %d creates: %.2f s, %.1f ms/create (client CPU %.2f s, server CPU %.2f s)" %
                  (count, total, total * 1000 / count, cpu, served))
        return total, served, blocks
    finally:
        vyr.close()


totals, cpus = [], []
for count in counts:
    print("\n== %d hosts" % count)
    total, served, _ = run(count)
    totals.append(total)
    cpus.append(served)
if len(totals) > 1:
    print("\nratio of totals %d / %d: %.2f (linear would be %.2f)" % (counts[-1], counts[0], totals[-1] / totals[0],
                                                                     counts[-1] / counts[0]))
    print("ratio of server CPU %d / %d: %.2f" % (counts[-1], counts[0], cpus[-1] / cpus[0]))

# The runs above are minutes apart, and on a shared machine the speed of a core or of the disk
# drifts by more than the ratio's margin over that time. So once more side by side: the
# largest count, while fresh runs of the smallest follow one another beside it on the same
# cores; its total is set against their mean. A run beside it that was still going when it
# ended ran partly alone and is left out.
if len(counts) > 1 and os.environ.get("SIDE_BY_SIDE", "1") != "0":
    ended = multiprocessing.Event()
    floors = multiprocessing.Queue()

    def floor_runs():
        while not ended.is_set():
            total = run(counts[0], show=False)[0]
            floors.put((total, ended.is_set()))
        floors.put(None)

    beside = multiprocessing.Process(target=floor_runs)
    beside.start()
    try:
        total, served, blocks = run(counts[-1], show=False)
    finally:
        ended.set()
    kept = []
    while True:
        try:
            got = floors.get(timeout=5)
        except queue.Empty:
            if beside.is_alive():
                continue
            sys.exit("the runs beside it ended early (exit code %s)" % beside.exitcode)
        if got is None:
            break
        if not got[1]:
            kept.append(got[0])
    beside.join()
    print("\n== side by side: %d creates %.2f s (first block %.1f, last block %.1f ms/create: %.2fx)" %
          (counts[-1], total, blocks[0], blocks[-1], blocks[-1] / blocks[0]))
    if kept:
        floor = sum(kept) / len(kept)
        print("%d runs of %d creates beside it: %s s, mean %.2f s" %
              (len(kept), counts[0], ", ".join("%.2f" % t for t in kept), floor))
        print("ratio %d / %d side by side: %.2f (linear would be %.2f)" %
              (counts[-1], counts[0], total / floor, counts[-1] / counts[0]))
    else:
        print("no run of %d creates ended beside it" % counts[0])
PY
