# The built `vyr` and its fake peers on loopback for the bench scripts (stdlib only, run with
# /usr/bin/python3): vyr on a temporary data directory and a free port, a keep-alive API client
# signed in as the administrator, the bench's host shape, and resident memory from /proc.
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ADMIN_PASSWORD = "bench-admin-password"
NODE_USER = "vyr"
NODE_PASSWORD = "node-pw-3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_body(i):
    """Host i as the bench scripts create it: one alias, one response header, every fifth
    with two path rules (the shape bench/api_bench seeds)."""
    name = "host-%d.example.com" % i
    host = {"hostname": name, "aliases": ["www." + name], "target_address": "10.0.0.10", "target_port": 8080,
            "headers": [{"direction": "response", "name": "X-Served-By", "value": "vyr"}]}
    if i % 5 == 0:
        host["path_rules"] = [{"match": "prefix", "path": "/admin", "action": "deny", "status": 403},
                              {"match": "exact", "path": "/old", "action": "redirect", "status": 301,
                               "location": "https://new.example.com/"}]
    return host


def memory_kb(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def reset_peak(pid):
    """Starts VmHWM again from the present VmRSS."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


class Client:
    """The API as the signed-in administrator over one keep-alive connection."""

    def __init__(self, port, token=""):
        self.port, self.token = port, token
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)

    def call(self, method, route, body=None):
        headers = {"Authorization": "Bearer " + self.token} if self.token else {}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body)
        try:
            self.conn.request(method, "/api/v1" + route, data, headers)
            answer = self.conn.getresponse()
        except (http.client.HTTPException, ConnectionError):
            # The server closed the idle connection: once more on a new one.
            self.conn.close()
            self.conn.request(method, "/api/v1" + route, data, headers)
            answer = self.conn.getresponse()
        text = answer.read()
        return answer.status, (json.loads(text) if text else None)

    def expect(self, status, method, route, body=None):
        got, answer = self.call(method, route, body)
        if got != status:
            sys.exit("%s %s: %d %s" % (method, route, got, json.dumps(answer)[:300]))
        return answer

    def created(self, route, body):
        return self.expect(201, "POST", route, body)


class Vyr:
    """`vyr -data DIR` with config.json written from `config`; start() waits for /health and
    signs in (the first time; later starts reuse the token, which stays valid, so that no
    Argon2 hash of 64 MiB shows in their memory), stop() ends it with SIGTERM. The directory
    goes with close()."""

    def __init__(self, binary, config):
        if not os.access(binary, os.X_OK):
            sys.exit("no executable at %s (build first)" % binary)
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="vyr-bench-")
        self.config = {"host": "127.0.0.1", "jwt_secret": os.urandom(24).hex(),
                       "admin_initial_password": ADMIN_PASSWORD, "access_log": False,
                       "renew_interval_seconds": 0, **config}
        self.proc = None
        self.client = None

    def start(self, **config):
        self.config.update(config, port=free_port())
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(self.config, f, indent=2)
        env = {k: v for k, v in os.environ.items()
               if k not in ("VYR_DATA", "VYR_HOST", "VYR_PORT", "VYR_SECRET_KEY", "VYR_SECRET_KEY_FILE")}
        log = open(os.path.join(self.dir, "vyr.log"), "ab")
        self.proc = subprocess.Popen([self.binary, "-data", self.dir], env=env, stdout=log, stderr=log)
        client = Client(self.config["port"])
        deadline = time.monotonic() + 60
        while True:
            try:
                if client.call("GET", "/health")[0] == 200:
                    break
            except OSError:
                client.conn.close()
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("vyr did not start; see %s/vyr.log" % self.dir)
            time.sleep(0.05)
        if self.client:
            client.token = self.client.token
        else:
            client.token = client.expect(200, "POST", "/auth/login",
                                         {"username": "admin", "password": ADMIN_PASSWORD})["token"]
        self.client = client
        return client

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=120)
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Fake:
    """A fake peer program (tests/fakes) on a free loopback port; `url` is where it listens."""

    def __init__(self, binary):
        if not os.access(binary, os.X_OK):
            sys.exit("no executable at %s (build first)" % binary)
        self.proc = subprocess.Popen([binary, "--port", "0", "--host", "127.0.0.1", "--user", NODE_USER,
                                      "--password", NODE_PASSWORD], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            sys.exit("%s did not start: %r" % (binary, line))
        self.url = line[len("listening on "):].strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


def proxy_node_body(site_id, i, url):
    return {"site_id": site_id, "name": "edge-%d" % i, "type": "haproxy", "endpoint_url": url,
            "username": NODE_USER, "password": NODE_PASSWORD, "advertised_ipv4": "192.0.2.%d" % i,
            "public_ipv4": "203.0.113.%d" % i}


def add_nodes(client, site_id, proxy_urls, dns_url):
    """A proxy node per URL (edge-1..) and one AdGuard Home DNS node in the site; the proxy
    nodes as created."""
    nodes = [client.created("/proxy-nodes", proxy_node_body(site_id, i, url)) for i, url in enumerate(proxy_urls, 1)]
    client.created("/dns-nodes", {"site_id": site_id, "name": "adguard-1", "type": "adguard_home",
                                  "endpoint_url": dns_url, "username": NODE_USER, "password": NODE_PASSWORD})
    return nodes


def create_site(client):
    return client.created("/sites", {"name": "bench"})
