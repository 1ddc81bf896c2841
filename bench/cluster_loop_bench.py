#!/usr/bin/env python3
"""Sync loop benchmarks against real `zarndb start` executables on 127.0.0.1.

  loop: a puller with 8 peers (each joined through it, so all share its
        signing key), all Active. After a few cycles with every peer healthy,
        one peer in the middle of the loop's order is SIGSTOPped: its pull
        waits out the 120 s exchange limit. Checks that every healthy peer is
        pulled once in each cycle and prints the cycle with the stopped peer
        against (a healthy cycle + the request timeout); target <= 1.1.
  idle: a 3-node cluster (B and C join A, each pulls the other two, activated
        once) beside a standalone node, all idle for ZARNDB_BENCH_IDLE_SECS
        (default 300). Prints each node's CPU time against the standalone
        node's; target <= 2.

Usage: bench/cluster_loop_bench.py {loop|idle} [build dir]  (default build/rel)
  ZARNDB_BENCH_DIR  where the databases go (default /tmp); removed at the end.
Every wait is bounded; a failed step stops every node it started.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

EXCHANGE_TIMEOUT_S = 120.0  # the pull's per-exchange limit (SyncOptions)
PERIOD_S = 30.0

procs = []


def fail(message):
    print(message, file=sys.stderr)
    raise SystemExit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    def __init__(self, exe, work, name, *extra):
        self.name = name
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.out_path = os.path.join(work, name + ".out")
        args = [exe, "start", "--auth", "self", "--host", "127.0.0.1", "--port", str(self.port),
                "--database", os.path.join(work, name + ".zarndb")]
        args += [self.url if a == "{self}" else a for a in extra]
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, cwd=work)
        procs.append(self.proc)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = open(self.out_path).read()
            if "Listening on" in text:
                break
            if self.proc.poll() is not None:
                fail(f"{name} exited:\n{text}")
            time.sleep(0.1)
        else:
            fail(f"{name} did not start")
        lines = open(self.out_path).read().splitlines()
        key = [lines[i + 1].strip() for i, l in enumerate(lines) if "ROOT API KEY" in l]
        self.root_key = key[0] if key else None
        self.token = None
        if self.root_key:
            self.token = request("POST", self.url + "/auth/token", {"api_key": self.root_key})["token"]

    def call(self, method, path, body=None):
        return request(method, self.url + path, body, self.token)

    def cpu_seconds(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(method, url, body=None, token=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    r = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        r.add_header("content-type", "application/json")
    if token:
        r.add_header("authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(r, timeout=timeout) as reply:
            return json.loads(reply.read() or b"null")
    except urllib.error.HTTPError as e:
        fail(f"{method} {url}: {e.code} {e.read().decode(errors='replace')}")


def start_joined(exe, work, name, member):
    """A node that joins `member` at start, advertising where it listens."""
    node = Node(exe, work, name, "--join", member.url, "--join-token", member.root_key, "--advertise-url", "{self}")
    if not node.token:
        fail(f"{name} printed no root key")
    return node


def peer_status(node):
    return {p["node_id"]: p for p in node.call("GET", "/sync/peers")["items"]}


def watch_attempts(node, seconds, events, stop_when=None):
    """Polls the registry; appends (time_ms, node_id, ok) for each new attempt."""
    seen = {nid: (p["sync_status"]["total_syncs"], p["sync_status"]["total_failures"])
            for nid, p in peer_status(node).items()}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.2)
        for nid, p in peer_status(node).items():
            s = p["sync_status"]
            now = (s["total_syncs"], s["total_failures"])
            before = seen.get(nid, (0, 0))
            if now != before:
                ok = now[1] == before[1]  # total_syncs counts failures too
                events.append((s["last_attempt_at"], nid, ok))
                seen[nid] = now
        if stop_when and stop_when(events):
            return


def cycles_of(events):
    """Groups attempts into cycles: a new cycle starts at the next 30 s grid tick."""
    events = sorted(events)
    out = []
    for e in events:
        if out and e[0] - out[-1][-1][0] < (PERIOD_S / 2) * 1000:
            out[-1].append(e)
        elif out and not e[2] and e[0] - out[-1][-1][0] < (EXCHANGE_TIMEOUT_S + 5) * 1000:
            out[-1].append(e)  # the stopped peer's failure ends its wait inside the cycle
        else:
            out.append([e])
    return out


def loop_bench(exe, work):
    a = Node(exe, work, "puller")
    # A member admits five joins a minute from one address: the first five
    # join the puller, the other three the first peer (which holds the same
    # signing key by then) and are added to the puller by address.
    peers = [start_joined(exe, work, f"peer{i}", a) for i in range(5)]
    peers += [start_joined(exe, work, f"peer{i}", peers[0]) for i in range(5, 8)]
    for p in peers[5:]:
        a.call("POST", "/sync/peers", {"address": p.url})
    for i, p in enumerate(peers):
        for j in range(20):
            req = urllib.request.Request(f"{p.url}/files/p{i}/f{j}.txt", data=os.urandom(4096), method="PUT")
            req.add_header("authorization", "Bearer " + p.token)
            urllib.request.urlopen(req, timeout=30).read()
    result = a.call("POST", "/sync/trigger?force_activate=true")
    if not all(r["ok"] for r in result["results"]) or len(result["results"]) != 8:
        fail(f"activation: {result}")
    by_url = {p.url: p for p in peers}
    ids = {nid: by_url[v["address"]] for nid, v in peer_status(a).items()}

    healthy = []
    watch_attempts(a, 3 * PERIOD_S + 5, healthy)
    full = [c for c in cycles_of(healthy) if len(c) == 8]
    if len(full) < 2:
        fail(f"expected full healthy cycles, saw {[len(c) for c in cycles_of(healthy)]}")
    order = [nid for _, nid, _ in full[-1]]
    gaps = [(c[-1][0] - c[0][0]) / (len(c) - 1) for c in full]
    per_pull = sum(gaps) / len(gaps)
    healthy_cycle = max(c[-1][0] - c[0][0] for c in full) + per_pull

    stopped_id = order[3]
    stopped = ids[stopped_id]
    os.kill(stopped.proc.pid, signal.SIGSTOP)
    stalled = []

    def stalled_cycle_done(ev):
        # The peers after the stopped one in the loop's order are pulled too.
        failed = [t for t, nid, ok in ev if nid == stopped_id and not ok]
        return bool(failed) and sum(1 for t, _, ok in ev if ok and t >= failed[0]) >= len(order) - 4

    watch_attempts(a, EXCHANGE_TIMEOUT_S + 2 * PERIOD_S, stalled, stop_when=stalled_cycle_done)
    os.kill(stopped.proc.pid, signal.SIGCONT)
    # The stop may land inside a cycle: its first pulls were seen before.
    cycles = cycles_of(healthy + stalled)
    with_stop = [c for c in cycles if any(nid == stopped_id and not ok for _, nid, ok in c)]
    if not with_stop:
        fail(f"the stopped peer's attempt was not seen: {cycles}")
    c = with_stop[0]
    pulled = sorted(nid for _, nid, ok in c if ok)
    want = sorted(n for n in ids if n != stopped_id)
    if pulled != want:
        fail(f"healthy peers pulled in the stalled cycle: {pulled}, expected {want}")
    for other in cycles:
        ok_ids = [nid for _, nid, ok in other if ok]
        if len(ok_ids) != len(set(ok_ids)):
            fail(f"a peer pulled twice in one cycle: {other}")
    stall_cycle = c[-1][0] - c[0][0] + per_pull
    bound = healthy_cycle + EXCHANGE_TIMEOUT_S * 1000
    print(f"8 peers, loop order {order}; peer {stopped_id} (4th) SIGSTOPped")
    print(f"healthy cycle:              {healthy_cycle / 1000:8.3f} s ({len(full)} cycles, {per_pull:.1f} ms a pull)")
    print(f"cycle with the stopped peer:{stall_cycle / 1000:8.3f} s, every healthy peer pulled once")
    print(f"ratio to healthy + {EXCHANGE_TIMEOUT_S:.0f} s:    {stall_cycle / bound:8.3f} (target <= 1.1)")


def idle_bench(exe, work):
    secs = float(os.environ.get("ZARNDB_BENCH_IDLE_SECS", "300"))
    solo = Node(exe, work, "standalone")
    a = Node(exe, work, "a")
    b = start_joined(exe, work, "b", a)
    c = start_joined(exe, work, "c", a)
    # A holds B and C from their joins; B and C each add the other.
    b.call("POST", "/sync/peers", {"address": c.url})
    c.call("POST", "/sync/peers", {"address": b.url})
    for n in (a, b, c):
        result = n.call("POST", "/sync/trigger?force_activate=true")
        if len(result["results"]) != 2 or not all(r["ok"] for r in result["results"]):
            fail(f"activation on {n.name}: {result}")
    nodes = [solo, a, b, c]
    before = {n.name: n.cpu_seconds() for n in nodes}
    time.sleep(secs)
    used = {n.name: n.cpu_seconds() - before[n.name] for n in nodes}
    for n in (a, b, c):
        if any(p["sync_status"]["consecutive_failures"] for p in peer_status(n).values()):
            fail(f"{n.name} has failing peers: {peer_status(n)}")
    base = used["standalone"]
    print(f"idle for {secs:.0f} s, CPU time:")
    print(f"  standalone  {base:7.2f} s")
    for n in (a, b, c):
        ratio = used[n.name] / base if base > 0 else float("inf")
        print(f"  {n.name:10}  {used[n.name]:7.2f} s  {ratio:6.2f}x the standalone node (target <= 2)")


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("loop", "idle"):
        fail(__doc__)
    build = sys.argv[2] if len(sys.argv) > 2 else "build/rel"
    exe = os.path.abspath(os.path.join(build, "zarndb-cli", "zarndb"))
    if not os.access(exe, os.X_OK):
        fail(f"no executable at {exe}")
    work = tempfile.mkdtemp(prefix="zarndb-bench-loop-", dir=os.environ.get("ZARNDB_BENCH_DIR", "/tmp"))
    try:
        (loop_bench if sys.argv[1] == "loop" else idle_bench)(exe, work)
    finally:
        for p in procs:
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    p.terminate()
                    p.wait(30)
                except (OSError, subprocess.TimeoutExpired):
                    p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
