#!/usr/bin/env bash
# Resident memory of `vyr` (VmRSS and VmHWM from /proc/<pid>/status) with HOSTS hosts over
# NODES proxy nodes and one DNS node in one site, each node a fake peer program of
# tests/fakes: idle after a start, after a complete plan (an unchanged proxy node saved again
# over the API), and after the reconciler applied every object to the fakes. The hosts are
# created over the API before the nodes exist, so that no create plans for nodes; the fleet is
# then planned once per node added, and vyr starts again for each figure (reconciler off for
# the first two, on for the third). VmHWM is each phase's own peak: it starts again once vyr
# answers (the start-up's Argon2 hash of 64 MiB is printed apart).
#
#   bench/memory_at_scale.sh                      (HOSTS=10000 NODES=20, BUILD=build)
#   HOSTS=2000 NODES=20 RECONCILE_TIMEOUT=1800 bench/memory_at_scale.sh
set -euo pipefail

exec /usr/bin/python3 - "$(cd "$(dirname "$0")" && pwd)" "${BUILD:-build}" "${HOSTS:-10000}" "${NODES:-20}" \
  "${RECONCILE_TIMEOUT:-3600}" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
sys.dont_write_bytecode = True  # no __pycache__ in the tree
from vyr_stack import Fake, Vyr, add_nodes, create_site, host_body, memory_kb, proxy_node_body, reset_peak

build, hosts, nodes, patience = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
binary = os.environ.get("VYR_BIN", os.path.join(build, "cmd/app/vyr"))
dataplane = os.path.join(build, "tests/fakes/dataplane/standalone/vyr_fake_dataplane")
adguard = os.path.join(build, "tests/fakes/adguard/vyr_fake_adguard")


def restart(**config):
    """vyr again on the same directory; its peak starts again once it answers, as the start
    computes a 64 MiB Argon2 hash (the sign-in's timing dummy) that would mask the phase's own."""
    client = vyr.start(**config)
    startup = memory_kb(vyr.proc.pid)["VmHWM"]
    reset_peak(vyr.proc.pid)
    return client, startup


def report(phase, vyr, seconds):
    m = memory_kb(vyr.proc.pid)
    print("%-34s VmRSS %8.1f MiB  VmHWM %8.1f MiB  (%.1f s)" % (phase, m["VmRSS"] / 1024, m["VmHWM"] / 1024, seconds),
          flush=True)


print("vyr %s, %d cores, %d hosts, %d proxy nodes + 1 DNS node (fakes)" % (binary, os.cpu_count(), hosts, nodes))
fakes = []
vyr = Vyr(binary, {"reconcile_interval_seconds": 0})
try:
    fakes = [Fake(dataplane) for _ in range(nodes)] + [Fake(adguard)]
    started = time.monotonic()
    client = vyr.start()
    site = create_site(client)
    for i in range(hosts):
        client.created("/hosts", host_body(i))
    print("seeded %d hosts over the API in %.1f s" % (hosts, time.monotonic() - started), flush=True)
    started = time.monotonic()
    proxies = add_nodes(client, site["id"], [f.url for f in fakes[:-1]], fakes[-1].url)
    print("added the nodes (one plan each) in %.1f s" % (time.monotonic() - started), flush=True)
    vyr.stop()

    started = time.monotonic()
    client, startup = restart()
    print("start-up peak (Argon2 dummy hash) VmHWM %.1f MiB" % (startup / 1024))
    time.sleep(2)
    report("idle after start", vyr, time.monotonic() - started)
    started = time.monotonic()
    client.expect(200, "PUT", "/proxy-nodes/%d" % proxies[0]["id"], proxy_node_body(site["id"], 1, fakes[0].url))
    report("after a complete plan", vyr, time.monotonic() - started)
    objects = client.expect(200, "GET", "/sync/summary")
    print("planned objects: %s" % objects, flush=True)
    vyr.stop()

    started = time.monotonic()
    client, _ = restart(reconcile_interval_seconds=5)
    shown = started
    while True:
        summary = client.expect(200, "GET", "/sync/summary")
        if time.monotonic() - shown > 30:
            print("  %.0f s: %s" % (time.monotonic() - started, summary), flush=True)
            shown = time.monotonic()
        if summary["pending"] == 0 and summary["errors"] == 0:
            break
        if time.monotonic() - started > patience:
            print("not applied within %.0f s: %s" % (patience, summary))
            break
        time.sleep(2)
    report("after the reconciler applied all", vyr, time.monotonic() - started)
    print("objects: %s" % summary)
finally:
    vyr.close()
    for f in fakes:
        f.stop()
PY
