#!/usr/bin/env python3
"""Parses wrk output and aggregates bench/run.sh measurements (standard library only).

  record --server S --load L --round R --layout N --wrk FILE --before JSON --after JSON --client JSON
      prints one JSON line for one wrk run (--client: wrk's CPU and wall seconds and threads)
  summarize --measures FILE --extra FILE --machine JSON --layout JSON --json OUT --md OUT [--svg OUT]
      writes the JSON results, the Markdown tables and the chart of the hub / floor and hub / nginx ratios
  summarize --from-json FILE --json OUT --md OUT [--svg OUT]
      the same from an earlier results file
"""

import argparse
import datetime
import json
import os
import re
import statistics

import chart

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}


def duration_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if not m:
        raise ValueError(f"cannot read duration {text!r}")
    return float(m.group(1)) * UNITS[m.group(2)]


def parse_wrk(text):
    out = {"socket_errors": {"connect": 0, "read": 0, "write": 0, "timeout": 0}, "non_2xx_3xx": 0}
    m = re.search(r"(\d+) requests in ([\d.]+)(us|ms|s|m)", text)
    if not m:
        raise ValueError("no request count in wrk output:\n" + text)
    out["requests"] = int(m.group(1))
    out["seconds"] = duration_ms(m.group(2) + m.group(3)) / 1000
    out["rps"] = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    for pct in ("50", "75", "90", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", text, re.M)
        out[f"p{pct}_ms"] = duration_ms(m.group(1)) if m else None
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        out["socket_errors"] = dict(zip(("connect", "read", "write", "timeout"), map(int, m.groups())))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        out["non_2xx_3xx"] = int(m.group(1))
    return out


def cmd_record(args):
    with open(args.wrk) as f:
        w = parse_wrk(f.read())
    before, after = json.loads(args.before), json.loads(args.after)
    cpu = after["cpu_s"] - before["cpu_s"]
    w.update({
        "server": args.server, "load": args.load, "round": args.round,
        "cpu_s": cpu,
        "cpu_s_per_100k": cpu / w["requests"] * 100000 if w["requests"] else None,
        "peak_rss_sum_kb": after["hwm_sum_kb"], "peak_rss_max_kb": after["hwm_max_kb"],
        "processes": len(after["pids"]),
    })
    if args.layout is not None:
        w["layout"] = args.layout
    if args.client:
        c = json.loads(args.client)
        w["client_cpu_s"], w["client_wall_s"], w["client_threads"] = c["cpu_s"], c["wall_s"], c["threads"]
        # wrk's share of the CPU its threads could use: near 1, the client was the limit
        w["client_busy"] = c["cpu_s"] / (c["wall_s"] * c["threads"]) if c["wall_s"] else None
    if args.loadavg:
        w["loadavg_after"] = float(args.loadavg.split()[0])
    print(json.dumps(w))


# ------------------------------------------------------------ summarize ---

LOAD_TITLES = {
    "health-c1": "`/health`, 1 connection",
    "health-c64": "`/health`, 64 connections",
    "health-c512": "`/health`, 512 connections",
    "api401-c1": "`/api/v1/x` (401), 1 connection",
    "api401-c64": "`/api/v1/x` (401), 64 connections",
    "api401-c512": "`/api/v1/x` (401), 512 connections",
    "health-close-c64": "`/health`, new connection per request, 64 at once",
}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_ms(v):
    if v is None:
        return "–"
    if v < 1:
        return f"{v * 1000:.0f} µs"
    if v < 100:
        return f"{v:.2f} ms"
    return f"{v:.0f} ms"


def fmt_kb(v):
    return "–" if v is None else f"{v / 1024:.1f} MiB"


def fmt_rps(v):
    return "–" if v is None else f"{v:,.0f}"


def fmt_cpu(v):
    return "–" if v is None else f"{v:.2f} s"


def fmt_int(v):
    return "–" if v is None else f"{v:,.0f}"


def ratio(h, n):
    if h is None or n is None or n == 0:
        return "–"
    return f"{h / n:.2f}"


# The servers of a run in table order; the floor in its per-turn log form is
# the main reference, its other forms beside it.
SERVER_ORDER = ["hub", "floor-turn", "floor-writev", "floor-none", "nginx"]
SERVER_TITLES = {"hub": "hub", "floor-turn": "floor, per turn", "floor-writev": "floor, writev",
                 "floor-none": "floor, no log", "nginx": "nginx"}
REFERENCES = ["floor-turn", "nginx"]
CLIENT_BOUND = 0.9  # wrk busy for at least this share of its threads' time


def paired(runs_h, runs_r, key):
    """Median over the rounds of hub / reference within each round (adjacent
    in time): steadier than a ratio of medians when the machine is noisy."""
    h = {r["round"]: r.get(key) for r in runs_h}
    n = {r["round"]: r.get(key) for r in runs_r}
    return median(h[k] / n[k] for k in h if k in n and h[k] is not None and n[k])


def summarize(measures, extras):
    """({layout: {load: {server: figures}}}, single figures per server)."""
    runs = {}
    for m in measures:
        layout = str(m.get("layout", "default"))
        runs.setdefault(layout, {}).setdefault(m["load"], {}).setdefault(m["server"], []).append(m)
    summary = {}
    for layout, loads in runs.items():
        summary[layout] = {}
        for load, servers in loads.items():
            out = summary[layout][load] = {}
            for server, rs in servers.items():
                errors = {k: sum(r["socket_errors"][k] for r in rs) for k in rs[0]["socket_errors"]}
                out[server] = {
                    "rounds": len(rs),
                    "rps_median": median(r["rps"] for r in rs),
                    "rps_rounds": [r["rps"] for r in rs],
                    "p50_ms_median": median(r["p50_ms"] for r in rs),
                    "p99_ms_median": median(r["p99_ms"] for r in rs),
                    "cpu_s_per_100k_median": median(r["cpu_s_per_100k"] for r in rs),
                    "cpu_s_per_100k_rounds": [r["cpu_s_per_100k"] for r in rs],
                    "client_busy_median": median(r.get("client_busy") for r in rs),
                    "peak_rss_kb_max": max(r["peak_rss_sum_kb"] for r in rs),
                    "peak_rss_largest_process_kb_max": max(r["peak_rss_max_kb"] for r in rs),
                    "requests_total": sum(r["requests"] for r in rs),
                    "non_2xx_3xx_total": sum(r["non_2xx_3xx"] for r in rs),
                    "socket_errors_total": errors,
                }
            if "hub" in servers:
                for ref in REFERENCES:
                    if ref in servers:
                        out["hub"][f"cpu_ratio_paired_{ref}"] = paired(servers["hub"], servers[ref], "cpu_s_per_100k")
                        out["hub"][f"rps_ratio_paired_{ref}"] = paired(servers["hub"], servers[ref], "rps")
    ex = {}
    for e in extras:
        ex.setdefault(e["server"], {})[e["figure"]] = e["value"]
    for server, figures in ex.items():
        cg = figures.get("callgrind")
        if cg:
            cg["ir_per_request"] = (cg["full_ir"] - cg["base_ir"]) / cg["requests"]
    return summary, ex


def client_bound(servers):
    """The servers of a load under which wrk was the limit."""
    return [s for s in SERVER_ORDER if s in servers
            and (servers[s].get("client_busy_median") or 0) >= CLIENT_BOUND]


def fmt_busy(v):
    return "–" if v is None else f"{v:.0%}"


def layout_table(loads, layout_info):
    servers = [s for s in SERVER_ORDER if any(s in v for v in loads.values())]
    refs = [r for r in REFERENCES if r in servers]
    head = ["| load | figure | " + " | ".join(SERVER_TITLES[s] for s in servers) + " | "
            + " | ".join(f"hub / {SERVER_TITLES[r]}" for r in refs) + " |",
            "|---|---|" + "---:|" * (len(servers) + len(refs))]
    rows = []
    figures = [
        ("CPU per 100 000 requests", "cpu_s_per_100k_median", fmt_cpu, "cpu_ratio_paired_"),
        ("requests/s", "rps_median", fmt_rps, "rps_ratio_paired_"),
        ("latency p50", "p50_ms_median", fmt_ms, None),
        ("latency p99", "p99_ms_median", fmt_ms, None),
        ("peak RSS", "peak_rss_kb_max", fmt_kb, None),
        ("wrk busy (CPU / threads × time)", "client_busy_median", fmt_busy, None),
    ]
    for load, title in LOAD_TITLES.items():
        if load not in loads:
            continue
        got = loads[load]
        bound = client_bound(got)
        if bound:
            title += " — wrk was the limit for " + ", ".join(SERVER_TITLES[s] for s in bound)
        h = got.get("hub", {})
        for label, key, fmt, paired_key in figures:
            cells = [fmt(got.get(s, {}).get(key)) for s in servers]
            ratios = []
            if key != "client_busy_median":
                for r in refs:
                    text = ratio(h.get(key), got.get(r, {}).get(key))
                    p = h.get(paired_key + r) if paired_key else None
                    ratios.append(text + (f" ({p:.2f})" if p is not None else ""))
            else:
                ratios = [""] * len(refs)
            rows.append(f"| {title} | {label} | " + " | ".join(cells) + " | " + " | ".join(ratios) + " |")
            title = ""  # the load's name once, on its first row
    return head + rows


def markdown(summary, ex, machine, layout, when, measures, chart_path=None):
    layouts = {str(l["servers_cpus"]): l for l in layout.get("layouts", [])}
    out = [
        f"Run {when} on {machine['cpu_model']}, {machine['cpus']} CPUs, Linux {machine['kernel']}; "
        f"nginx {layout.get('nginx')}, wrk {layout.get('wrk')}.",
        f"wrk on {{{layout['wrk_cpus']}}} ({layout['wrk_threads']} threads, at most one per connection); "
        f"{layout['rounds']} round(s) of {layout['duration_s']} s per load after {layout['warmup_s']} s of warm-up, "
        f"the order of the servers rotating; figures are medians over the rounds (peak RSS: the largest). "
        f"The floor is bench/floor.c: the least epoll server with the hub's bytes, socket options and "
        f"request log line, per turn (one `write` of a turn's lines, as the hub), with a `writev` per "
        f"request, or with no log.",
        "",
    ]
    if chart_path:
        out += [f"![The hub / floor and hub / nginx ratios of this run]({chart_path})", ""]
    for name, loads in summary.items():
        info = layouts.get(name, {})
        if info:
            out += [f"## Servers on {name} CPUs", "",
                    f"Hub on CPUs {{{info['hub_cpus']}}} ({info['threads']} threads), nginx on "
                    f"{{{info['nginx_cpus']}}} ({info['threads']} workers), floor on {{{info['floor_cpus']}}} "
                    f"({info['threads']} threads); only one server is under load at a time.", ""]
        else:
            out += [f"## Layout {name}", ""]
        out += layout_table(loads, info) + [""]

    rows = []

    def row(what, figure, h, n, fmt):
        rows.append(f"| {what} | {figure} | {fmt(h)} | {fmt(n)} | {ratio(h, n)} |")

    hub, ngx = ex.get("hub", {}), ex.get("nginx", {})
    g = lambda d, *keys: _dig(d, keys)
    row("idle, after start", "RSS", g(hub, "idle", "rss_kb"), g(ngx, "idle", "rss_kb"), fmt_kb)
    row("idle, after start", "PSS (shared pages split)", g(hub, "idle", "pss_kb"), g(ngx, "idle", "pss_kb"), fmt_kb)
    row("start to first answered `/health`", "database present (hub) / nginx",
        g(hub, "start_existing_db", "median_ms"), g(ngx, "start", "median_ms"), fmt_ms)
    row("start to first answered `/health`", "new database (hub) / nginx",
        g(hub, "start_new_db", "median_ms"), g(ngx, "start", "median_ms"), fmt_ms)
    held = f"{layout.get('hold', 10000):,} idle kept-alive connections held"
    row(held, "RSS", g(hub, "hold", "rss_kb"), g(ngx, "hold", "rss_kb"), fmt_kb)
    row(held, "PSS", g(hub, "hold", "pss_kb"), g(ngx, "hold", "pss_kb"), fmt_kb)
    row(held, "`/health` latency median", g(hub, "hold", "health_while_held", "median_ms"),
        g(ngx, "hold", "health_while_held", "median_ms"), fmt_ms)
    row(held, "`/health` latency p99", g(hub, "hold", "health_while_held", "p99_ms"),
        g(ngx, "hold", "health_while_held", "p99_ms"), fmt_ms)
    row("callgrind, one connection", "instructions per `/health`", g(hub, "callgrind", "ir_per_request"),
        g(ngx, "callgrind", "ir_per_request"), fmt_int)
    first = next(iter(layouts), None)
    out += [f"## Memory, start-up and instructions" + (f" (servers on {first} CPUs)" if first else ""), "",
            "| what | figure | hub | nginx | hub / nginx |", "|---|---|---:|---:|---:|"] + rows

    notes = [
        "",
        "hub / X above 1 means the hub is higher: better for requests/s, worse for everything else. "
        "In brackets: the median over the rounds of the ratio within each round. CPU is utime + stime "
        "of the server's processes (for nginx its master and workers); nginx RSS is their sum.",
        f"wrk busy: wrk's utime + stime over the run (from wait4) divided by its threads × the run's "
        f"wall time; at {CLIENT_BOUND:.0%} or more the load generator, not the server, set the pace, "
        f"and requests/s and latency measure wrk: CPU per request is the figure to compare then. "
        f"Start times: median of {layout.get('starts')} starts, from the spawn to the first 200 on "
        f"`/health` over a new connection.",
    ]
    problems = []
    for name, loads in summary.items():
        for load, servers in loads.items():
            for server, s in servers.items():
                errs = sum(s["socket_errors_total"].values())
                expect_all = load.startswith("api401")
                bad = s["requests_total"] - s["non_2xx_3xx_total"] if expect_all else s["non_2xx_3xx_total"]
                if errs or bad:
                    problems.append(f"layout {name}, {server} {load}: socket errors {s['socket_errors_total']}, "
                                    f"{bad} responses with an unexpected status class")
    for server, figs in ex.items():
        h = figs.get("hold")
        if h and (h["failed"] or h["closed_by_server"] or h["connections"] != layout.get("hold")):
            problems.append(f"{server} hold: {h['connections']} held, {h['failed']} failed, "
                            f"{h['closed_by_server']} closed by the server")
    loads_seen = [m["loadavg_after"] for m in measures if "loadavg_after" in m]
    if loads_seen:
        notes.append(f"Machine load average (1 min) after the runs: {min(loads_seen):.1f} to {max(loads_seen):.1f} "
                     f"(the benchmark itself accounts for up to about "
                     f"{max([l['threads'] for l in layouts.values()] or [2]) + layout['wrk_threads']:.0f}); "
                     f"more means other work shared the machine.")
    if problems:
        notes += ["", "Irregularities:"] + [f"- {p}" for p in problems]
    return "\n".join(out + notes) + "\n"


def _dig(d, keys):
    for k in keys:
        if not isinstance(d, dict) or k not in d:
            return None
        d = d[k]
    return d


def cmd_summarize(args):
    if args.from_json:  # render again from an earlier results file
        with open(args.from_json) as f:
            old = json.load(f)
        measures, machine, layout, when = old["runs"], old["machine"], old["layout"], old["when"]
        extras = [{"server": s, "figure": k, "value": v} for s, figs in old["single"].items() for k, v in figs.items()]
    else:
        with open(args.measures) as f:
            measures = [json.loads(l) for l in f if l.strip()]
        with open(args.extra) as f:
            extras = [json.loads(l) for l in f if l.strip()]
        machine, layout = json.loads(args.machine), json.loads(args.layout)
        when = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    summary, ex = summarize(measures, extras)
    with open(args.json, "w") as f:
        json.dump({"when": when, "machine": machine, "layout": layout, "loads_by_layout": summary,
                   "single": ex, "runs": measures}, f, indent=1)
        f.write("\n")
    chart_path = None
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(chart.svg(summary, ex, LOAD_TITLES, layout, when, machine))
        chart_path = os.path.relpath(args.svg, os.path.dirname(os.path.abspath(args.md)))
    with open(args.md, "w") as f:
        f.write(markdown(summary, ex, machine, layout, when, measures, chart_path))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("record")
    for name in ("server", "load", "wrk", "before", "after"):
        s.add_argument(f"--{name}", required=True)
    s.add_argument("--round", type=int, required=True)
    s.add_argument("--loadavg", help="/proc/loadavg after the run")
    s.add_argument("--layout", type=int, help="CPUs per server in this run")
    s.add_argument("--client", help="wrk's CPU use, from tool.py timed")
    s.set_defaults(func=cmd_record)
    s = sub.add_parser("summarize")
    for name in ("json", "md"):
        s.add_argument(f"--{name}", required=True)
    for name in ("measures", "extra", "machine", "layout", "from-json", "svg"):
        s.add_argument(f"--{name}")
    s.set_defaults(func=cmd_summarize)
    args = p.parse_args()
    args.func(args)


if __name__ == "__main__":
    main()
