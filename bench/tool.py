#!/usr/bin/env python3
"""Small measuring helpers for bench/run.sh (standard library only).

Subcommands:
  freeport                      print a TCP port that is free on 127.0.0.1
  stat PID [--children]         CPU seconds (utime+stime), VmRSS and VmHWM of a
                                process, and with --children of its direct
                                children too, as JSON
  reset-hwm PID [--children]    reset VmHWM to the current RSS (clear_refs 5)
  wait PORT [--timeout S]       connect-and-GET /health until it answers 200
  start-time --port P --cwd D --runs K [--fresh-db FILE] -- CMD...
                                start CMD K times, each time measuring the
                                time from the spawn to the first 200 on /health
  requests PORT N               send N GET /health over one kept-alive
                                connection, one after the other
  timed OUT -- CMD...           run CMD with its standard output to OUT and
                                print its CPU seconds (utime+stime, from
                                wait4) and wall seconds as JSON
  hold PORT PID COUNT [--children]
                                open COUNT kept-alive connections (one request
                                each), then report the RSS of PID and the
                                latency of /health on a new connection while
                                they are held
"""

import argparse
import errno
import json
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def die(message):
    print(f"tool.py: {message}", file=sys.stderr)
    sys.exit(1)


# ---------------------------------------------------------------- /proc ---

def child_pids(pid):
    children = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return children


def process_set(pid, with_children):
    pids = [pid]
    if with_children:
        pids += child_pids(pid)
    return pids


def read_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces: fields start after the last ')'.
    fields = text[text.rindex(")") + 2:].split()
    utime, stime = int(fields[11]), int(fields[12])
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                status[key] = int(value.split()[0])
    return (utime + stime) / CLK_TCK, status.get("VmRSS", 0), status.get("VmHWM", 0)


def read_pss(pid):
    """Proportional set size in kB (shared pages split among their users)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def stat_of(pid, with_children):
    cpu = rss = hwm_sum = hwm_max = pss = 0
    pids = process_set(pid, with_children)
    for p in pids:
        c, r, h = read_stat(p)
        cpu += c
        rss += r
        hwm_sum += h
        hwm_max = max(hwm_max, h)
        pss = None if pss is None or read_pss(p) is None else pss + read_pss(p)
    return {"pids": pids, "cpu_s": cpu, "rss_kb": rss, "hwm_sum_kb": hwm_sum, "hwm_max_kb": hwm_max,
            "pss_kb": pss}


def cmd_stat(args):
    print(json.dumps(stat_of(args.pid, args.children)))


def cmd_reset_hwm(args):
    for p in process_set(args.pid, args.children):
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        except OSError as e:
            die(f"cannot reset VmHWM of {p}: {e}")


# ----------------------------------------------------------------- HTTP ---

def read_response(sock, buffer=b""):
    """Read one response with Content-Length from a blocking socket.

    Returns (status, rest-of-buffer)."""
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed before a whole response head")
        buffer += data
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed inside a response body")
        rest += data
    return status, rest[length:]


def try_health(port):
    """One connect + GET /health; the status, or None when not answered."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(REQUEST)
            status, _ = read_response(s)
            return status
    except OSError:
        return None


def wait_health(port, timeout, proc=None):
    """Tight loop of connect attempts until /health answers 200."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            die(f"server exited with status {proc.returncode} before answering")
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.settimeout(2)
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        try:
            s.sendall(REQUEST)
            status, _ = read_response(s)
            if status == 200:
                return True
        except OSError:
            pass
        finally:
            s.close()
    return False


def cmd_wait(args):
    if not wait_health(args.port, args.timeout):
        die(f"no answer on port {args.port} within {args.timeout} s")


def cmd_start_time(args):
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    times = []
    proc = None

    def stop(*_):
        raise SystemExit(1)

    signal.signal(signal.SIGTERM, stop)
    try:
        for _ in range(args.runs):
            if args.fresh_db:
                for suffix in ("", "-wal", "-shm", "-journal"):
                    try:
                        os.unlink(os.path.join(args.cwd, args.fresh_db + suffix))
                    except FileNotFoundError:
                        pass
            with open(os.path.join(args.cwd, "start.out"), "ab") as out, \
                 open(os.path.join(args.cwd, "start.err"), "ab") as err:
                began = time.monotonic()
                proc = subprocess.Popen(command, cwd=args.cwd, stdout=out, stderr=err)
                if not wait_health(args.port, 10, proc):
                    die("no answer within 10 s")
                times.append((time.monotonic() - began) * 1000)
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=10)
            proc = None
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
    print(json.dumps({"runs_ms": times, "median_ms": statistics.median(times)}))


def cmd_requests(args):
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rest = b""
        for _ in range(args.count):
            s.sendall(REQUEST)
            status, rest = read_response(s, rest)
            if status != 200:
                die(f"/health answered {status}")


def probe_latency(port, count):
    """Latency of GET /health on one new kept-alive connection, in ms."""
    samples = []
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rest = b""
        for _ in range(count):
            began = time.perf_counter()
            s.sendall(REQUEST)
            status, rest = read_response(s, rest)
            samples.append((time.perf_counter() - began) * 1000)
            if status != 200:
                die(f"/health answered {status}")
    began = time.perf_counter()
    fresh = try_health(port)
    connect_ms = (time.perf_counter() - began) * 1000
    samples.sort()
    return {
        "requests": count,
        "median_ms": statistics.median(samples),
        "p99_ms": samples[min(len(samples) - 1, int(len(samples) * 0.99))],
        "max_ms": samples[-1],
        "new_connection_ms": connect_ms if fresh == 200 else None,
    }


def cmd_hold(args):
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}  # socket -> bytes received so far
    began = time.monotonic()
    failed = 0
    # Open in batches so the listen backlog is never the limit.
    batch = 500
    opened = 0
    while opened < args.count:
        for _ in range(min(batch, args.count - opened)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", args.port))
            if err not in (0, errno.EINPROGRESS):
                failed += 1
                s.close()
                continue
            socks.append(s)
            pending[s] = None  # not yet sent
            sel.register(s, selectors.EVENT_WRITE)
            opened += 1
        deadline = time.monotonic() + 30
        while any(v is None or not v.endswith(b"}") for v in pending.values()):
            if time.monotonic() > deadline:
                die("connections did not complete within 30 s")
            for key, events in sel.select(timeout=1):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        die("a connection failed")
                    s.send(REQUEST)
                    pending[s] = b""
                    sel.modify(s, selectors.EVENT_READ)
                else:
                    data = s.recv(4096)
                    if not data:
                        die("the server closed a connection")
                    pending[s] += data
                    if b"\r\n\r\n" in pending[s] and pending[s].endswith(b"}"):
                        sel.unregister(s)
        pending.clear()
    opened_s = time.monotonic() - began
    time.sleep(1)
    st = stat_of(args.pid, args.children)
    latency = probe_latency(args.port, 200)
    # Are the held connections still open? A closed one reads as EOF.
    closed = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    for s in socks:
        s.close()
    print(json.dumps({
        "connections": len(socks), "failed": failed, "closed_by_server": closed,
        "open_seconds": opened_s, "rss_kb": st["rss_kb"], "hwm_sum_kb": st["hwm_sum_kb"],
        "pss_kb": st["pss_kb"],
        "health_while_held": latency,
    }))


def cmd_timed(args):
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    with open(args.out, "wb") as out:
        began = time.monotonic()
        proc = subprocess.Popen(command, stdout=out)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - began
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        die(f"{command[0]} exited with status {code}")
    print(json.dumps({"cpu_s": usage.ru_utime + usage.ru_stime, "wall_s": wall}))


def cmd_freeport(_):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        print(s.getsockname()[1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("freeport").set_defaults(func=cmd_freeport)
    for name, func in (("stat", cmd_stat), ("reset-hwm", cmd_reset_hwm)):
        s = sub.add_parser(name)
        s.add_argument("pid", type=int)
        s.add_argument("--children", action="store_true")
        s.set_defaults(func=func)
    s = sub.add_parser("wait")
    s.add_argument("port", type=int)
    s.add_argument("--timeout", type=float, default=10)
    s.set_defaults(func=cmd_wait)
    s = sub.add_parser("start-time")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--cwd", required=True)
    s.add_argument("--runs", type=int, default=5)
    s.add_argument("--fresh-db")
    s.add_argument("command", nargs=argparse.REMAINDER)
    s.set_defaults(func=cmd_start_time)
    s = sub.add_parser("requests")
    s.add_argument("port", type=int)
    s.add_argument("count", type=int)
    s.set_defaults(func=cmd_requests)
    s = sub.add_parser("timed")
    s.add_argument("out")
    s.add_argument("command", nargs=argparse.REMAINDER)
    s.set_defaults(func=cmd_timed)
    s = sub.add_parser("hold")
    s.add_argument("port", type=int)
    s.add_argument("pid", type=int)
    s.add_argument("count", type=int)
    s.add_argument("--children", action="store_true")
    s.set_defaults(func=cmd_hold)
    args = p.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
