#!/usr/bin/env python3
"""What `log` costs a Python host through the binding (bindings/python): the same event and five
parameters as bench/c_interface.cpp (text, integer, float, boolean, datetime), each call timed on
its own with time.perf_counter_ns once the library is configured against a collector; also
without parameters, and the bare ctypes call with an array made once, which splits the binding's
own cost (typing the keyword arguments) from ctypes' and the library's.

    PULSEGRAM_LIBRARY=build/c-shared/libpulsegram.so.1 \\
      python3 bench/python_log.py build/tools/collector/pulsegram-collector

(CMake target pulsegram_bench_python runs it with the build's library and collector.)
"""

from __future__ import annotations

import argparse
import datetime
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bindings" / "python" / "src"))

import pulsegram  # noqa: E402 (after the path to the tree's package)
from pulsegram import _native  # noqa: E402

RENEWAL = datetime.datetime(2022, 1, 31, 12, 30, tzinfo=datetime.timezone.utc)


def timed(calls: int, call) -> list[int]:
    samples = []
    clock = time.perf_counter_ns
    for _ in range(calls):
        begin = clock()
        call()
        samples.append(clock() - begin)
    return samples


def report(label: str, samples: list[int]) -> None:
    ordered = sorted(samples)
    p50 = ordered[len(ordered) // 2] / 1000
    p99 = ordered[len(ordered) * 99 // 100] / 1000
    mean = statistics.fmean(samples) / 1000
    print(f"{label:<44} p50 {p50:7.2f} us   p99 {p99:7.2f} us   mean {mean:7.2f} us")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("collector", help="the pulsegram-collector program")
    parser.add_argument("--calls", type=int, default=100_000, help="calls per measurement (default 100000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each measurement (default 3)")
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="pulsegram-bench-") as directory:
        output = open(Path(directory) / "collector.out", "w+")
        collector = subprocess.Popen([arguments.collector, "--port", "0"], stdout=output, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 20
            first = ""
            while "listening on " not in first and time.monotonic() < deadline and collector.poll() is None:
                output.seek(0)
                first = output.readline()
                time.sleep(0.01)
            if "listening on " not in first:
                print("the collector did not start", file=sys.stderr)
                return 1
            base_url = first.split("listening on ", 1)[1].split(" ", 1)[0]

            pulsegram.set_print_handler(lambda line: None)
            pulsegram.set_data_directory(Path(directory) / "data")
            pulsegram.set_base_urls(base_url)
            pulsegram.configure("bench-app")
            pulsegram.flush(30)

            lib = pulsegram._lib
            keep: list = []
            array = pulsegram._parameters({"plan": "gold", "seats": 3, "price": 9.99, "trial": True,
                                           "renewal": RENEWAL}, "parameter", False, keep)
            name = b"purchase_completed"

            measurements = {
                "pulsegram.log, five parameters": lambda: pulsegram.log(
                    "purchase_completed", plan="gold", seats=3, price=9.99, trial=True, renewal=RENEWAL),
                "pulsegram.log, no parameters": lambda: pulsegram.log("purchase_completed"),
                "ctypes pulsegram_log, five made once": lambda: lib.pulsegram_log(name, len(name), array, 5),
            }
            print(f"Python {sys.version.split()[0]}, {arguments.calls} calls a round, library {_native.library_path()}")
            for round_number in range(arguments.rounds):
                for label, call in measurements.items():
                    report(f"[{round_number + 1}] {label}", timed(arguments.calls, call))
                    if not pulsegram.flush(300):
                        print("the backlog did not drain", file=sys.stderr)
                        return 1
            pulsegram.shutdown(10)
        finally:
            collector.terminate()
            collector.wait(timeout=10)
            output.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
