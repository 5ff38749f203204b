#!/usr/bin/env python3
"""The table of scripts/bench.sh: every figure of its runs next to its target, printed and written
to docs/PERFORMANCE.md. The part of that file below the KEEP line (profiles, what was changed and
why) is written by hand and kept as it is."""
import argparse
import json
import os
import platform
import statistics
import subprocess

KEEP = "<!-- Everything below this line is written by hand; scripts/bench.sh keeps it. -->"

PREFETCH = 50
# A withdrawal's own pauses, once the bundle is submitted: the bundle waits for the process's status
# poller's next tick (ticks are a pause apart while bundles wait: half a pause on average), its
# first check finds nothing and the next comes a whole pause later, and its first signature-status
# poll finds the transaction only processed and is followed by the 100 ms pause (the fake
# network's pace matches a chain one poll behind).
BUNDLE_STATUS_PAUSE_S = 0.5
FIRST_CHECK_WAIT_S = BUNDLE_STATUS_PAUSE_S / 2
SIGNATURE_STATUS_PAUSE_S = 0.1
PAUSES_PER_WITHDRAWAL_S = FIRST_CHECK_WAIT_S + BUNDLE_STATUS_PAUSE_S + SIGNATURE_STATUS_PAUSE_S
BOUND_PER_INSTANCE = PREFETCH / PAUSES_PER_WITHDRAWAL_S
# P2: quillon's CPU per withdrawal against the floor of the exchanges it makes.
FLOOR_TARGET = 1.5
FLOOR_PARTS = (("HTTP exchanges", "BM_FloorHttpPost",
                "libcurl HTTP/1.1 POST of ~1 KB JSON, kept-alive connection, handle reused"),
               ("broker publications", "BM_FloorChannelCycle",
                "rabbitmq-c channel open + publish of ~1 KB + channel close on an open connection"),
               ("signatures", "BM_FloorSignature", "libsodium Ed25519 signature of a ~700-byte message"))



def measured_commit():
    """The short hash of the tree's commit, or "unknown" outside a git work tree."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        return subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"

def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def quillons(run):
    return [p for p in run["aggregate"]["processes"] if p["role"] == "quillon"] if run else []


def network(run):
    found = [p for p in run["aggregate"]["processes"] if p["role"] == "network"] if run else []
    return found[0] if found else None


def p1(results):
    cpp = None
    bench = load(os.path.join(results, "solana_bench.json"))
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in (bench or {}).get("benchmarks", []):
        if b["name"] == "BM_V0BuildCompileSignSerialize":
            cpp = b["real_time"] * scale[b.get("time_unit", "ns")]
    web3 = None
    try:
        with open(os.path.join(results, "web3.jsonl")) as f:
            for line in f:
                try:
                    item = json.loads(line)
                except ValueError:
                    continue
                if isinstance(item, dict) and item.get("name") == "v0_build_compile_sign_serialize":
                    web3 = item.get("ns_per_op")
    except OSError:
        pass
    if cpp is None or web3 is None:
        missing = "the C++ benchmark" if cpp is None else "the web3.js figure"
        return ("P1", "v0 build+compile+sign+serialize, web3.js / C++", f"not measured ({missing} is missing)",
                ">= 40x", None)
    ratio = web3 / cpp
    return ("P1", "v0 build+compile+sign+serialize, web3.js / C++",
            f"{ratio:.1f}x ({web3 / 1000:.1f} us vs {cpp / 1000:.1f} us)", ">= 40x", ratio >= 40)


def floor_costs(results):
    """Client-side CPU in microseconds of one bare exchange of each kind, by benchmark name."""
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}
    costs = {}
    for b in (load(os.path.join(results, "floor_bench.json")) or {}).get("benchmarks", []):
        if not b.get("error_occurred") and "cpu_time" in b:
            # "BM_FloorHttpPost/real_time": the name before any of the benchmark's own suffixes.
            costs[b["name"].split("/")[0]] = b["cpu_time"] * scale[b.get("time_unit", "ns")]
    return costs


def floor_counts(run):
    """Exchanges per ended request of a load run: HTTP calls and distinct signatures as the fake
    network counted them, broker publications (checkpoint spans and completion messages) as the
    load driver received them. None for a count the run does not report."""
    if not run or not run["aggregate"]["ended"]:
        return None
    ended = run["aggregate"]["ended"]
    net = run.get("network") or {}
    calls = net.get("calls") or None
    signatures = net.get("signatures")
    publications = sum(r.get("spans", 0) + r.get("completions", 0) for r in run["requests"])
    return {"HTTP exchanges": sum(calls.values()) / ended if calls else None,
            "broker publications": publications / ended,
            "signatures": signatures / ended if signatures is not None else None}


def floor_parts(results, run):
    """[(part, what, per withdrawal, us each, us per withdrawal)] and the floor in us (None when a
    part is missing)."""
    costs = floor_costs(results)
    counts = floor_counts(run) or {}
    parts = []
    total = 0.0
    for part, bench, what in FLOOR_PARTS:
        count = counts.get(part)
        cost = costs.get(bench)
        product = count * cost if count is not None and cost is not None else None
        total = total + product if product is not None and total is not None else None
        parts.append((part, what, count, cost, product))
    return parts, total


def rss_at(run, ended):
    """The first quillon RSS sampled once `ended` requests had ended."""
    for s in run["samples"]:
        if s["ended"] >= ended and s["processes"] and s["processes"][-1]:
            return s
    return None


def quillon_index(run):
    return [i for i, p in enumerate(run["aggregate"]["processes"]) if p["role"] == "quillon"][0]


def p2_row(results, run, what):
    """P2 of one load run: quillon's CPU per withdrawal against the floor of that run's exchanges."""
    _, floor = floor_parts(results, run)
    if run and quillons(run) and "cpu_ms_per_request" in quillons(run)[0] and floor:
        cpu_us = quillons(run)[0]["cpu_ms_per_request"] * 1000
        ratio = cpu_us / floor
        return ("P2", what, f"{ratio:.2f}x ({cpu_us:.0f} us vs a floor of {floor:.0f} us)", f"<= {FLOOR_TARGET}x",
                ratio <= FLOOR_TARGET)
    return ("P2", what, "not measured (the load run or a part of the floor is missing)", f"<= {FLOOR_TARGET}x", None)


def scraped_row(plain, scraped):
    """The cost of the metrics: CPU per withdrawal with the listener scraped every second against without."""
    what = "quillon CPU per withdrawal, metrics scraped every second vs none"
    if plain and scraped and quillons(plain) and quillons(scraped) and \
            "cpu_ms_per_request" in quillons(plain)[0] and "cpu_ms_per_request" in quillons(scraped)[0]:
        base = quillons(plain)[0]["cpu_ms_per_request"] * 1000
        with_metrics = quillons(scraped)[0]["cpu_ms_per_request"] * 1000
        change = (with_metrics - base) / base
        return ("P2", what, f"{with_metrics:.0f} us vs {base:.0f} us ({100 * change:+.1f}%)", "within 3%",
                abs(change) <= 0.03)
    return ("P2", what, "not measured (a load run is missing)", "within 3%", None)


def rows(results):
    one = load(os.path.join(results, "one_instance.json"))
    two = load(os.path.join(results, "two_instances.json"))
    alone = load(os.path.join(results, "alone_50ms.json"))
    burst = load(os.path.join(results, "burst_50ms.json"))
    out = [p1(results)]

    out.append(p2_row(results, one, "quillon CPU per withdrawal / floor, 0 ms fakes"))
    one_cpu = load(os.path.join(results, "one_cpu.json"))
    if one_cpu:
        out.append(p2_row(results, one_cpu, "the same, quillon confined to one CPU (`taskset -c`)"))

    scraped = load(os.path.join(results, "one_instance_scraped.json"))
    if scraped:
        out.append(scraped_row(one, scraped))

    if alone and burst and alone["aggregate"]["ended"] and burst["aggregate"]["ended"] == 50:
        single = statistics.median(r["latency_ms"] for r in alone["requests"] if r["latency_ms"] is not None)
        fifty = burst["aggregate"]["duration_s"] * 1000
        ratio = fifty / single
        out.append(("P3", "50 withdrawals in flight vs one alone, 50 ms fakes",
                    f"{ratio:.2f}x ({fifty:.0f} ms vs {single:.0f} ms)", "<= 1.1x", ratio <= 1.1))
    else:
        out.append(("P3", "50 withdrawals in flight vs one alone, 50 ms fakes", "not measured (a run failed)", "<= 1.1x",
                    None))

    if one and quillons(one):
        q = quillons(one)[0]
        rss_mb = q["rss_kb_max"] / 1024
        out.append(("P4", "quillon RSS max, 50 in flight", f"{rss_mb:.1f} MB", "<= 64 MB", rss_mb <= 64))
        qi = quillon_index(one)
        first = rss_at(one, 1000)
        last = rss_at(one, one["aggregate"]["requests"])
        if first and last and one["aggregate"]["requests"] >= 10000:
            a = first["processes"][qi]["rss_kb"]
            b = last["processes"][qi]["rss_kb"]
            growth = (b - a) / a
            out.append(("P4", "quillon RSS from request 1,000 to 10,000",
                        f"{a / 1024:.1f} -> {b / 1024:.1f} MB ({100 * growth:+.1f}%)", "within 5%", abs(growth) <= 0.05))
        else:
            out.append(("P4", "quillon RSS from request 1,000 to 10,000", "not measured", "within 5%", None))
    threads = []
    for name, run in (("10,000 at once", one), ("two instances", two), ("one alone", alone), ("burst of 50", burst)):
        for q in quillons(run):
            if "threads_idle" in q and "threads_after" in q:
                threads.append((name, q["threads_idle"], q["threads_max"], q["threads_after"]))
    if threads:
        back = all(after == idle for _, idle, _, after in threads)
        text = "; ".join(f"{n}: {i} -> {m} -> {a}" for n, i, m, a in threads)
        out.append(("P4", "quillon threads idle -> max -> after each burst", text, "back to idle", back))

    if one and one["aggregate"]["ended"]:
        rate = one["aggregate"]["throughput_per_s"]
        share = rate / BOUND_PER_INSTANCE
        out.append(("P5", "throughput of one instance vs its bound",
                     f"{rate:.1f}/s = {100 * share:.0f}% of {BOUND_PER_INSTANCE:.1f}/s", ">= 95%", share >= 0.95))
    if one and two and one["aggregate"]["ended"] and two["aggregate"]["ended"]:
        ratio = two["aggregate"]["throughput_per_s"] / one["aggregate"]["throughput_per_s"]
        out.append(("P5", "two instances on one queue vs one",
                     f"{ratio:.2f}x ({two['aggregate']['throughput_per_s']:.1f}/s)", ">= 1.8x", ratio >= 1.8))
    runs = {"one_instance": one, "two_instances": two, "alone_50ms": alone, "burst_50ms": burst}
    if one_cpu:
        runs["one_cpu"] = one_cpu
    if scraped:
        runs["one_instance_scraped"] = scraped
    return out, runs


def verdict(ok):
    return "n/a" if ok is None else ("pass" if ok else "MISS")


def benchmark_lines(results):
    lines = []
    for name in ("solana_bench", "records_bench"):
        for b in (load(os.path.join(results, f"{name}.json")) or {}).get("benchmarks", []):
            lines.append(f"| {name} | {b['name']} | {b['real_time']:.0f} {b['time_unit']} |")
    return lines


def floor_lines(results, run):
    parts, floor = floor_parts(results, run)
    number = lambda value, form: "not measured" if value is None else format(value, form)
    lines = [f"| {part} | {what} | {number(count, '.2f')} | {number(cost, '.1f')} | {number(product, '.0f')} |"
             for part, what, count, cost, product in parts]
    lines.append(f"| floor | | | | {number(floor, '.0f')} |")
    return lines


def route_lines(run):
    ended = run["aggregate"]["ended"] if run else 0
    calls = ((run or {}).get("network") or {}).get("calls") or {}
    if not ended or not calls:
        return ["(the load run reported no calls)"]
    return [", ".join(f"{route} {count / ended:.2f}" for route, count in sorted(calls.items()))]


def machine(loadavg, loadavg_end):
    model = "unknown"
    memory = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
    except OSError:
        pass
    return [f"CPU: {model}", f"cores: {os.cpu_count()}", f"memory: {memory}",
            f"load average as the measuring started (1, 5, 15 min): {loadavg}",
            f"load average as it ended (1, 5, 15 min): {loadavg_end}", f"kernel: {platform.release()}"]


def run_lines(runs):
    lines = []
    for name, run in runs.items():
        if not run:
            lines.append(f"| {name} | (no report) | | | | |")
            continue
        a = run["aggregate"]
        lat = a["latency_ms"]
        net = network(run)
        qs = quillons(run)
        # Every instance's CPU over every request of the run: which instance took which request is
        # not known, the sum is.
        cpu = f"{sum(q.get('cpu_ms', 0) for q in qs) / max(1, a['ended']):.3f}"
        lines.append(
            f"| {name} | {a['landed']} / {a['requests']} landed, {len(a['not_ended'])} not ended, "
            f"{a['redelivered']} redelivered, {a.get('spans_per_request', 0):.1f} spans each "
            f"| {a['throughput_per_s']:.1f}/s in {a['duration_s']:.1f} s "
            f"| {lat['p50']} / {lat['p90']} / {lat['p99']} / {lat['max']} | {cpu} "
            f"| {100 * net.get('cpu_share', 0):.0f}% of a core, {net['rss_kb_max'] / 1024:.0f} MB |" if net else "| |")
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--started", required=True)
    parser.add_argument("--loadavg", required=True)
    parser.add_argument("--loadavg-end", required=True)
    parser.add_argument("--command", required=True)
    args = parser.parse_args()

    table, runs = rows(args.results)
    header = "| target | figure | measured | target | result |\n|---|---|---|---|---|"
    body = "\n".join(f"| {t} | {what} | {value} | {goal} | {verdict(ok)} |" for t, what, value, goal, ok in table)
    print(header)
    print(body)

    kept = ""
    if os.path.exists(args.out):
        with open(args.out) as f:
            text = f.read()
        if KEEP in text:
            kept = text[text.index(KEEP) + len(KEEP):].lstrip("\n")

    doc = [
        "# Performance",
        "",
        f"Measured {args.started} at commit {measured_commit()} with `{args.command}` (Release build, one run, same machine).",
        "",
        "## Machine",
        "",
        *[f"- {line}" for line in machine(args.loadavg, args.loadavg_end)],
        "",
        "## Figures and targets",
        "",
        header,
        body,
        "",
        "## Load runs",
        "",
        "Withdrawals from a generated world against the fake network in its own process, answering every call",
        "after 0 ms or 50 ms; the fake network lands each one with its first bundle-status check and its first",
        "signature-status poll coming back empty. Latency is from publication to the settlement of the",
        "request's delivery (the job span's end, taken right after its acknowledgement). The burst of 50",
        "runs on an instance that has first carried one withdrawal of its own, as the figure of one alone",
        "is the median of five in a row (its first, which fills the caches and opens the connections, left out).",
        "",
        "| run | requests | throughput | latency p50 / p90 / p99 / max (ms) | quillon CPU ms per request (all instances) "
        "| fake network (its own CPU, RSS) |",
        "|---|---|---|---|---|---|",
        *run_lines(runs),
        "",
        "## The floor of a withdrawal",
        "",
        "What a withdrawal cannot do without, at the cost of the bare libraries: each kind of exchange's",
        "client-side CPU (`bench/floor_bench`, the benchmark thread's CPU time per operation, measured in",
        "this run) times how many of them a withdrawal of the one_instance run made. The fake network",
        "counted the HTTP calls (every service, the idle time around the run included) and the distinct",
        "signatures of the transactions it received; the load driver counted the checkpoint spans and",
        "completion messages it received.",
        "",
        "| part | one exchange | per withdrawal | us CPU each | us CPU per withdrawal |",
        "|---|---|---|---|---|",
        *floor_lines(args.results, runs["one_instance"]),
        "",
        "HTTP calls per withdrawal by route: " + route_lines(runs["one_instance"])[0],
        "",
        "## Google Benchmarks",
        "",
        "| binary | benchmark | real time per iteration |",
        "|---|---|---|",
        *benchmark_lines(args.results),
        "",
        "## The bound of P5",
        "",
        f"One instance holds at most the prefetch of {PREFETCH} unacknowledged deliveries. A withdrawal's road",
        "has no loop and no pause of its own; its landing has two. Its bundle is checked by the process's",
        f"status poller, whose ticks come {BUNDLE_STATUS_PAUSE_S * 1000:.0f} ms apart while bundles wait: the first",
        f"check comes at the next tick ({FIRST_CHECK_WAIT_S * 1000:.0f} ms later on average), and every check that",
        f"finds the bundle not yet landed is followed by another tick's {BUNDLE_STATUS_PAUSE_S * 1000:.0f} ms. The",
        f"signature-status wait pauses {SIGNATURE_STATUS_PAUSE_S * 1000:.0f} ms after every poll that finds the",
        "transaction not yet confirmed. With the fake network's pace (one empty check of each), a withdrawal",
        f"spends on average at least {PAUSES_PER_WITHDRAWAL_S * 1000:.0f} ms in mandated waits, so one instance",
        f"finishes at most {PREFETCH} / {PAUSES_PER_WITHDRAWAL_S:.2f} s = {BOUND_PER_INSTANCE:.1f} withdrawals per",
        "second; everything else (the calls themselves, CPU, the broker) only lowers that.",
        "",
        KEEP,
        "",
    ]
    with open(args.out, "w") as f:
        f.write("\n".join(doc) + kept)


if __name__ == "__main__":
    main()
