"""The chart of a benchmark run's headline hub / floor and hub / nginx ratios, as SVG
(standard library only). bench/report.py draws it beside the Markdown table.

Each ratio is a bar from 1 on a logarithmic scale, so that twice and half
are as long; green where the hub does better, red where the reference does, grey
within 5 % of even.
"""

import math
from xml.sax.saxutils import escape

# Per load: (label, key of the load summary, reference server, whether a
# higher figure is better); CPU per request first, the figure that counts.
LOAD_FIGURES = [
    ("CPU per request, hub / floor", "cpu_s_per_100k_median", "floor-turn", False),
    ("CPU per request, hub / nginx", "cpu_s_per_100k_median", "nginx", False),
    ("requests/s, hub / floor", "rps_median", "floor-turn", True),
    ("requests/s, hub / nginx", "rps_median", "nginx", True),
]
CLIENT_BOUND = 0.9  # as in report.py: wrk busy for this share of its threads' time

WIDTH = 820
LABEL_RIGHT = 330   # labels end here
PLOT_LEFT, PLOT_RIGHT = 345, 715
VALUE_RIGHT = WIDTH - 12
TOP = 86            # first row
GROUP_HEIGHT, ROW_HEIGHT, BAR_HEIGHT = 24, 18, 12
BETTER, WORSE, EVEN = "#2a9d5c", "#d1495b", "#999999"
EVEN_WITHIN = 0.05
FONT = "font-family='DejaVu Sans, Verdana, sans-serif'"


def _ratio(h, n):
    if h is None or n is None or h <= 0 or n <= 0:
        return None
    return h / n


def _dig(d, *keys):
    for k in keys:
        if not isinstance(d, dict) or k not in d:
            return None
        d = d[k]
    return d


def groups(summary, ex, load_titles, layout):
    """[(group title, [(label, ratio or None, higher is better)])] in drawing order."""
    out = []
    for name, loads in summary.items():
        for load, title in load_titles.items():
            if load not in loads:
                continue
            got = loads[load]
            h = got.get("hub", {})
            rows = [(label, _ratio(h.get(key), got.get(ref, {}).get(key)), higher)
                    for label, key, ref, higher in LOAD_FIGURES]
            bound = [s for s in ("hub", "floor-turn", "nginx")
                     if (got.get(s, {}).get("client_busy_median") or 0) >= CLIENT_BOUND]
            title = f"{name} CPUs: " + title.replace("`", "")
            if bound:
                title += " (wrk the limit: " + ", ".join(b.replace("floor-turn", "floor") for b in bound) + ")"
            out.append((title, rows))
    summary = next(iter(summary.values()), {})

    def peak(server):
        values = [s[server]["peak_rss_kb_max"] for s in summary.values() if server in s]
        return max(values) if values else None

    hub, ngx = ex.get("hub", {}), ex.get("nginx", {})
    held = f"{layout.get('hold', 10000):,} idle connections"
    out.append(("Memory, start-up and instructions, hub / nginx", [
        ("peak RSS, largest over the loads", _ratio(peak("hub"), peak("nginx")), False),
        ("RSS, idle after start", _ratio(_dig(hub, "idle", "rss_kb"), _dig(ngx, "idle", "rss_kb")), False),
        (f"RSS, {held} held", _ratio(_dig(hub, "hold", "rss_kb"), _dig(ngx, "hold", "rss_kb")), False),
        (f"/health latency p99, {held} held",
         _ratio(_dig(hub, "hold", "health_while_held", "p99_ms"), _dig(ngx, "hold", "health_while_held", "p99_ms")),
         False),
        ("start to first answer, database present",
         _ratio(_dig(hub, "start_existing_db", "median_ms"), _dig(ngx, "start", "median_ms")), False),
        ("start to first answer, new database",
         _ratio(_dig(hub, "start_new_db", "median_ms"), _dig(ngx, "start", "median_ms")), False),
        ("instructions per /health (callgrind)",
         _ratio(_dig(hub, "callgrind", "ir_per_request"), _dig(ngx, "callgrind", "ir_per_request")), False),
    ]))
    return out


def _fraction(power):
    return str(2 ** power) if power >= 0 else f"1/{2 ** -power}"


def svg(summary, ex, load_titles, layout, when, machine):
    drawn = groups(summary, ex, load_titles, layout)
    ratios = [r for _, rows in drawn for _, r, _ in rows if r is not None]
    # Powers of two either side of 1: enough for every ratio, at most 32.
    span = max([2] + [math.ceil(abs(math.log2(r)) - 1e-9) for r in ratios])
    span = min(span, 5)

    def x(ratio):
        at = max(-span, min(span, math.log2(ratio)))
        return PLOT_LEFT + (at + span) / (2 * span) * (PLOT_RIGHT - PLOT_LEFT)

    height = TOP + sum(GROUP_HEIGHT + ROW_HEIGHT * len(rows) for _, rows in drawn) + 58
    parts = [
        f"<svg xmlns='http://www.w3.org/2000/svg' width='{WIDTH}' height='{height}' "
        f"viewBox='0 0 {WIDTH} {height}' {FONT} font-size='12'>",
        "<title>hub / floor and hub / nginx: the headline ratios of a benchmark run</title>",
        f"<rect width='{WIDTH}' height='{height}' fill='white'/>",
        f"<text x='12' y='24' font-size='15' font-weight='bold'>hub / floor and hub / nginx, {escape(when)}</text>",
        f"<text x='12' y='44' fill='#444'>{escape(machine.get('cpu_model', ''))}, "
        f"servers on the CPUs of each group (a thread or worker per CPU), floor logging per turn; "
        f"medians over {layout.get('rounds')} round(s)</text>",
        f"<text x='12' y='{height - 30}' fill='#444'>Bars from 1 on a logarithmic scale. "
        f"<tspan fill='{BETTER}'>Green</tspan>: the hub does better (more requests; less CPU, "
        f"memory, time or instructions);</text>",
        f"<text x='12' y='{height - 12}' fill='#444'><tspan fill='{WORSE}'>red</tspan>: the floor or nginx does; "
        f"<tspan fill='{EVEN}'>grey</tspan>: within {EVEN_WITHIN:.0%} of even. Every figure: "
        f"latest.md.</text>",
    ]
    bottom = height - 52
    for power in range(-span, span + 1):
        gx = x(2.0 ** power)
        colour, stroke = ("#555", 1.2) if power == 0 else ("#ddd", 1)
        parts.append(f"<line x1='{gx:.1f}' y1='{TOP - 14}' x2='{gx:.1f}' y2='{bottom}' stroke='{colour}' "
                     f"stroke-width='{stroke}'/>")
        parts.append(f"<text x='{gx:.1f}' y='{TOP - 20}' text-anchor='middle' fill='#444'>{_fraction(power)}</text>")
    parts.append(f"<text x='{VALUE_RIGHT}' y='{TOP - 20}' text-anchor='end' fill='#444'>ratio</text>")

    y = TOP
    one = x(1.0)
    for title, rows in drawn:
        parts.append(f"<text x='12' y='{y + 16}' font-weight='bold'>{escape(title)}</text>")
        y += GROUP_HEIGHT
        for label, ratio, higher_better in rows:
            middle = y + ROW_HEIGHT / 2
            parts.append(f"<text x='{LABEL_RIGHT}' y='{middle + 4:.1f}' text-anchor='end'>{escape(label)}</text>")
            if ratio is None:
                parts.append(f"<text x='{VALUE_RIGHT}' y='{middle + 4:.1f}' text-anchor='end' fill='#444'>–</text>")
            else:
                end = x(ratio)
                better = ratio > 1 if higher_better else ratio < 1
                even = abs(ratio - 1) < EVEN_WITHIN
                colour = EVEN if even else BETTER if better else WORSE
                left, width = min(one, end), max(abs(end - one), 1)
                parts.append(f"<rect x='{left:.1f}' y='{middle - BAR_HEIGHT / 2:.1f}' width='{width:.1f}' "
                             f"height='{BAR_HEIGHT}' fill='{colour}'/>")
                parts.append(f"<text x='{VALUE_RIGHT}' y='{middle + 4:.1f}' text-anchor='end'>{ratio:.2f}</text>")
            y += ROW_HEIGHT
    parts.append("</svg>")
    return "\n".join(parts) + "\n"
