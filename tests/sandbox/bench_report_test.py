#!/usr/bin/env python3
"""scripts/bench_report.py's P2: quillon's CPU per withdrawal against the floor, the floor being
the bare exchanges' measured CPU times the counts the load run reported (never constants), and
"not measured" when a part is missing.

    bench_report_test.py PATH/TO/bench_report.py
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

REPORT_SCRIPT = None


def load_run(requests, calls, signatures, cpu_ms_per_request):
    """A one_instance report with `requests` withdrawals, each with 8 spans and 1 completion."""
    return {
        "aggregate": {
            "requests": requests, "ended": requests, "landed": requests, "redelivered": 0, "not_ended": [],
            "spans_per_request": 8.0, "duration_s": 10.0, "throughput_per_s": requests / 10.0,
            "latency_ms": {"p50": 1, "p90": 2, "p99": 3, "max": 4},
            "processes": [
                {"role": "network", "rss_kb_max": 1024, "cpu_share": 0.1},
                {"role": "quillon", "rss_kb_max": 2048, "cpu_ms": cpu_ms_per_request * requests,
                 "cpu_ms_per_request": cpu_ms_per_request},
            ],
        },
        "samples": [],
        "requests": [{"spans": 8, "completions": 1, "latency_ms": 1} for _ in range(requests)],
        "network": {"calls": calls, "signatures": signatures},
    }


def floor_bench(http_us, channel_us, signature_us):
    benchmarks = []
    # Named as Google Benchmark names them: the two timed on the wall clock carry a suffix.
    for name, cost in (("BM_FloorHttpPost/real_time", http_us), ("BM_FloorChannelCycle/real_time", channel_us),
                       ("BM_FloorSignature", signature_us)):
        if cost is None:
            benchmarks.append({"name": name, "error_occurred": True, "error_message": "not set",
                               "time_unit": "us", "cpu_time": 0, "real_time": 0})
        else:
            benchmarks.append({"name": name, "time_unit": "ns", "cpu_time": cost * 1000, "real_time": cost * 3000})
    return {"benchmarks": benchmarks}


def render(run, floor, one_cpu=None, scraped=None):
    with tempfile.TemporaryDirectory() as results:
        files = [("one_instance.json", run), ("floor_bench.json", floor)]
        if one_cpu is not None:
            files.append(("one_cpu.json", one_cpu))
        if scraped is not None:
            files.append(("one_instance_scraped.json", scraped))
        for name, content in files:
            with open(os.path.join(results, name), "w") as f:
                json.dump(content, f)
        out = os.path.join(results, "PERFORMANCE.md")
        subprocess.run([sys.executable, REPORT_SCRIPT, "--results", results, "--out", out, "--started", "now",
                        "--loadavg", "1.00 2.00 3.00", "--loadavg-end", "4.00 5.00 6.00", "--command", "test"],
                       check=True, capture_output=True)
        with open(out) as f:
            return f.read()


def row(doc, starts):
    return next(line for line in doc.splitlines() if line.startswith(starts))


class FloorTest(unittest.TestCase):
    def test_p2_is_the_ratio_to_the_floor_of_the_counted_exchanges(self):
        # 100 withdrawals; floor per withdrawal = http * 50 + 9 publications * 70 + signatures * 20 us.
        cases = [
            # calls over the run, signatures over the run, quillon ms per withdrawal, P2 row's tail
            ({"rpc getLatestBlockhash": 500, "jito sendBundle": 500}, 500, 1.8,
             "| 1.46x (1800 us vs a floor of 1230 us) | <= 1.5x | pass |"),
            # Twice the HTTP calls: the floor follows the count, not a constant.
            ({"rpc getLatestBlockhash": 1500, "jito sendBundle": 500}, 500, 1.845,
             "| 1.07x (1845 us vs a floor of 1730 us) | <= 1.5x | pass |"),
            ({"rpc getLatestBlockhash": 500, "jito sendBundle": 500}, 300, 2.0,
             "| 1.68x (2000 us vs a floor of 1190 us) | <= 1.5x | MISS |"),
        ]
        for calls, signatures, cpu_ms, expected in cases:
            with self.subTest(calls=calls, signatures=signatures):
                doc = render(load_run(100, calls, signatures, cpu_ms), floor_bench(50, 70, 20))
                self.assertTrue(row(doc, "| P2 |").endswith(expected), row(doc, "| P2 |"))
                self.assertIn("| broker publications |", doc)
                self.assertTrue(row(doc, "| broker publications |").endswith("| 9.00 | 70.0 | 630 |"))

    def test_a_missing_part_leaves_p2_unmeasured(self):
        calls = {"rpc getLatestBlockhash": 1000}
        cases = [
            ("no channel cycle", load_run(100, calls, 500, 2.0), floor_bench(50, None, 20)),
            ("no signature count", load_run(100, calls, None, 2.0), floor_bench(50, 70, 20)),
            ("no call counts", load_run(100, {}, 500, 2.0), floor_bench(50, 70, 20)),
        ]
        for name, run, floor in cases:
            with self.subTest(name):
                doc = render(run, floor)
                self.assertIn("not measured", row(doc, "| P2 |"))
                self.assertTrue(row(doc, "| P2 |").endswith("| n/a |"))
                self.assertEqual(row(doc, "| floor |"), "| floor | | | | not measured |")

    def test_the_run_on_one_cpu_has_a_p2_row_of_its_own_counts(self):
        calls = {"rpc getLatestBlockhash": 500, "jito sendBundle": 500}
        spread = load_run(100, calls, 500, 3.69)
        doc = render(spread, floor_bench(50, 70, 20))
        self.assertEqual([line for line in doc.splitlines() if line.startswith("| P2 |")],
                         [row(doc, "| P2 | quillon CPU per withdrawal / floor")])
        self.assertNotIn("| one_cpu |", doc)
        # Its own exchange counts make its floor (more HTTP calls here), and its own CPU the ratio.
        confined = load_run(100, {"rpc getLatestBlockhash": 1500, "jito sendBundle": 500}, 500, 2.595)
        doc = render(spread, floor_bench(50, 70, 20), one_cpu=confined)
        self.assertTrue(row(doc, "| P2 | quillon CPU per withdrawal / floor").endswith(
            "| 3.00x (3690 us vs a floor of 1230 us) | <= 1.5x | MISS |"))
        self.assertTrue(row(doc, "| P2 | the same, quillon confined to one CPU").endswith(
            "| 1.50x (2595 us vs a floor of 1730 us) | <= 1.5x | pass |"))
        self.assertIn("| one_cpu |", doc)

    def test_the_scraped_run_is_compared_with_the_plain_one_within_three_percent(self):
        calls = {"rpc getLatestBlockhash": 500, "jito sendBundle": 500}
        plain = load_run(100, calls, 500, 2.0)
        cases = [
            (2.05, "| 2050 us vs 2000 us (+2.5%) | within 3% | pass |"),
            (1.95, "| 1950 us vs 2000 us (-2.5%) | within 3% | pass |"),
            (2.08, "| 2080 us vs 2000 us (+4.0%) | within 3% | MISS |"),
        ]
        for cpu_ms, expected in cases:
            with self.subTest(cpu_ms=cpu_ms):
                doc = render(plain, floor_bench(50, 70, 20), scraped=load_run(100, calls, 500, cpu_ms))
                self.assertTrue(row(doc, "| P2 | quillon CPU per withdrawal, metrics scraped").endswith(expected),
                                row(doc, "| P2 | quillon CPU per withdrawal, metrics scraped"))

    def test_both_load_averages_are_reported(self):
        doc = render(load_run(10, {"rpc getHealth": 10}, 10, 1.0), floor_bench(50, 70, 20))
        self.assertIn("load average as the measuring started (1, 5, 15 min): 1.00 2.00 3.00", doc)
        self.assertIn("load average as it ended (1, 5, 15 min): 4.00 5.00 6.00", doc)


if __name__ == "__main__":
    REPORT_SCRIPT = sys.argv.pop(1)
    unittest.main()
