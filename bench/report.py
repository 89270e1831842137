#!/usr/bin/env python3
"""Parses wrk output and aggregates bench/run.sh measurements (standard library only).

  record --server S --load L --round R --wrk FILE --before JSON --after JSON
      prints one JSON line for one wrk run
  summarize --measures FILE --extra FILE --machine JSON --layout JSON --json OUT --md OUT [--svg OUT]
      writes the JSON results, the Markdown table and the chart of the hub / nginx ratios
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


def summarize(measures, extras):
    loads = {}
    for m in measures:
        loads.setdefault(m["load"], {}).setdefault(m["server"], []).append(m)
    summary = {}
    for load, servers in loads.items():
        summary[load] = {}
        for server, runs in servers.items():
            errors = {k: sum(r["socket_errors"][k] for r in runs) for k in runs[0]["socket_errors"]}
            summary[load][server] = {
                "rounds": len(runs),
                "rps_median": median(r["rps"] for r in runs),
                "rps_rounds": [r["rps"] for r in runs],
                "p50_ms_median": median(r["p50_ms"] for r in runs),
                "p99_ms_median": median(r["p99_ms"] for r in runs),
                "cpu_s_per_100k_median": median(r["cpu_s_per_100k"] for r in runs),
                "peak_rss_kb_max": max(r["peak_rss_sum_kb"] for r in runs),
                "peak_rss_largest_process_kb_max": max(r["peak_rss_max_kb"] for r in runs),
                "requests_total": sum(r["requests"] for r in runs),
                "non_2xx_3xx_total": sum(r["non_2xx_3xx"] for r in runs),
                "socket_errors_total": errors,
            }
    # hub / nginx within each round (the two runs are adjacent in time), then
    # the median: steadier than a ratio of medians when the machine is noisy
    for load, servers in summary.items():
        h = {r["round"]: r["rps"] for r in loads[load].get("hub", [])}
        n = {r["round"]: r["rps"] for r in loads[load].get("nginx", [])}
        paired = [h[k] / n[k] for k in h if k in n and n[k]]
        if "hub" in servers:
            servers["hub"]["rps_ratio_paired_median"] = median(paired)
    ex = {}
    for e in extras:
        ex.setdefault(e["server"], {})[e["figure"]] = e["value"]
    for server, figures in ex.items():
        cg = figures.get("callgrind")
        if cg:
            cg["ir_per_request"] = (cg["full_ir"] - cg["base_ir"]) / cg["requests"]
    return summary, ex


def markdown(summary, ex, machine, layout, when, measures, chart_path=None):
    rows = []

    def row(what, figure, h, n, fmt):
        rows.append(f"| {what} | {figure} | {fmt(h)} | {fmt(n)} | {ratio(h, n)} |")

    for load in LOAD_TITLES:
        if load not in summary:
            continue
        h, n = summary[load].get("hub", {}), summary[load].get("nginx", {})
        title = LOAD_TITLES[load]
        paired = h.get("rps_ratio_paired_median")
        rows.append(f"| {title} | requests/s | {fmt_rps(h.get('rps_median'))} | {fmt_rps(n.get('rps_median'))} | "
                    f"{ratio(h.get('rps_median'), n.get('rps_median'))}"
                    + (f" ({paired:.2f})" if paired is not None else "") + " |")
        row(title, "latency p50", h.get("p50_ms_median"), n.get("p50_ms_median"), fmt_ms)
        row(title, "latency p99", h.get("p99_ms_median"), n.get("p99_ms_median"), fmt_ms)
        row(title, "CPU per 100 000 requests", h.get("cpu_s_per_100k_median"), n.get("cpu_s_per_100k_median"), fmt_cpu)
        row(title, "peak RSS", h.get("peak_rss_kb_max"), n.get("peak_rss_kb_max"), fmt_kb)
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

    head = [
        f"Run {when} on {machine['cpu_model']}, {machine['cpus']} CPUs, Linux {machine['kernel']}; "
        f"nginx {layout.get('nginx')}, wrk {layout.get('wrk')}.",
        f"Hub on CPUs {{{layout['hub_cpus']}}} ({layout['threads']} threads), nginx on {{{layout['nginx_cpus']}}} "
        f"({layout['threads']} workers), wrk on {{{layout['wrk_cpus']}}} ({layout['wrk_threads']} threads); "
        f"{layout['rounds']} round(s) of {layout['duration_s']} s per load after {layout['warmup_s']} s of warm-up, "
        f"the order of the two servers alternating; figures are medians over the rounds "
        f"(peak RSS: the largest).",
        "",
        "| load | figure | hub | nginx | hub / nginx |",
        "|---|---|---:|---:|---:|",
    ]
    if chart_path:
        head[3:3] = [f"![The hub / nginx ratios of this run]({chart_path})", ""]
    notes = [
        "",
        "hub / nginx above 1 means the hub is higher: better for requests/s, worse for everything else. "
        "In brackets: the median over the rounds of the ratio within each round.",
        "nginx RSS is the sum over its master and worker processes (VmHWM for peak, VmRSS otherwise); "
        "the hub is one process. CPU is utime + stime of the server's processes. Start times: median "
        f"of {layout.get('starts')} starts, from the spawn to the first 200 on `/health` over a new connection.",
    ]
    problems = []
    for load, servers in summary.items():
        for server, s in servers.items():
            errs = sum(s["socket_errors_total"].values())
            expect_all = load.startswith("api401")
            bad = s["requests_total"] - s["non_2xx_3xx_total"] if expect_all else s["non_2xx_3xx_total"]
            if errs or bad:
                problems.append(f"{server} {load}: socket errors {s['socket_errors_total']}, "
                                f"{bad} responses with an unexpected status class")
    for server, figs in ex.items():
        h = figs.get("hold")
        if h and (h["failed"] or h["closed_by_server"] or h["connections"] != layout.get("hold")):
            problems.append(f"{server} hold: {h['connections']} held, {h['failed']} failed, "
                            f"{h['closed_by_server']} closed by the server")
    loads_seen = [m["loadavg_after"] for m in measures if "loadavg_after" in m]
    if loads_seen:
        notes.append(f"Machine load average (1 min) after the runs: {min(loads_seen):.1f} to {max(loads_seen):.1f} "
                     f"(the benchmark itself accounts for about {layout['threads'] * 2:.0f} to "
                     f"{layout['threads'] * 2 + layout['wrk_threads']:.0f}); more means other work shared the machine.")
    if problems:
        notes += ["", "Irregularities:"] + [f"- {p}" for p in problems]
    return "\n".join(head + rows + notes) + "\n"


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
        json.dump({"when": when, "machine": machine, "layout": layout, "loads": summary,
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
