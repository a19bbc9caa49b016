"""What the binding's tests share: the collector (pulsegram-collector, a real server on loopback,
read through its debug view's JSON) and host programs run as child processes, each a fresh
process with the library loaded anew.

The environment names the parts: PULSEGRAM_LIBRARY (the shared library) and PULSEGRAM_COLLECTOR
(the collector program); CTest sets both.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.request
from pathlib import Path
from typing import Callable

import pytest

PACKAGE_DIR = Path(__file__).resolve().parent.parent / "src"
# The package as it is in this tree, for the tests that import it into the test process.
sys.path.insert(0, str(PACKAGE_DIR))


def _required_variable(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"{name} must name the {'shared library' if 'LIBRARY' in name else 'collector program'}",
                    returncode=2)
    return value


def wait_until(condition: Callable[[], bool], timeout: float = 20.0, interval: float = 0.05) -> bool:
    """Polls `condition` until it holds or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return condition()
        time.sleep(interval)


class Collector:
    """A pulsegram-collector process on a free loopback port."""

    def __init__(self, program: str, output: Path, scenario: Path | None = None):
        arguments = [program, "--port", "0"]
        if scenario is not None:
            arguments += ["--scenario", str(scenario)]
        # It prints every request: into a file, since a pipe nobody reads would fill up and stall
        # its answers.
        self.output = output
        with open(output, "w") as sink:
            self.process = subprocess.Popen(arguments, stdout=sink, stderr=subprocess.STDOUT)
        if not wait_until(lambda: "listening on " in self._first_line() or self.process.poll() is not None):
            self.stop()
            raise RuntimeError("the collector did not say where it listens")
        first = self._first_line()  # "pulsegram-collector listening on URL (and ...)"
        if "listening on " not in first:
            self.stop()
            raise RuntimeError(f"the collector did not start: {output.read_text()!r}")
        self.base_url = first.split("listening on ", 1)[1].split(" ", 1)[0]
        self.origin = self.base_url.split("/sdk/", 1)[0]

    def _first_line(self) -> str:
        text = self.output.read_text(errors="replace")
        return text.split("\n", 1)[0] if "\n" in text else ""

    def requests(self) -> list[dict]:
        """Every request the collector kept (the debug view's entries), oldest first."""
        entries: list[dict] = []
        since = 0
        while True:
            with urllib.request.urlopen(f"{self.origin}/_debug/requests?since={since}", timeout=10) as answer:
                page = json.load(answer)
            entries += page["requests"]
            if not page["requests"] or page["requests"][-1]["seq"] >= page["latest"]:
                return entries
            since = page["requests"][-1]["seq"]

    def bodies(self, endpoint: str) -> list[dict]:
        return [entry["body"] for entry in self.requests() if entry["endpoint"] == endpoint and "body" in entry]

    def events(self, name: str | None = None) -> list[dict]:
        """The events of every log-events request (a request sent again counted once)."""
        events, seen = [], set()
        for body in self.bodies("logEvents"):
            if body.get("idempotencyId") in seen:
                continue
            seen.add(body.get("idempotencyId"))
            events += [event for event in body.get("events", []) if name is None or event.get("name") == name]
        return events

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def start_collector(tmp_path):
    """Starts collectors (optionally with a trigger scenario); stops them after the test."""
    program = _required_variable("PULSEGRAM_COLLECTOR")
    started: list[Collector] = []

    def start(scenario: Path | None = None) -> Collector:
        collector = Collector(program, tmp_path / f"collector-{len(started)}.out", scenario)
        started.append(collector)
        return collector

    yield start
    for collector in started:
        collector.stop()


@pytest.fixture
def collector(start_collector) -> Collector:
    return start_collector()


def host_environment() -> dict[str, str]:
    environment = dict(os.environ)
    environment["PULSEGRAM_LIBRARY"] = _required_variable("PULSEGRAM_LIBRARY")
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_DIR), environment.get("PYTHONPATH")]))
    return environment


def host_program(body: str) -> list[str]:
    """The command that runs `body` (Python source, dedented) as a host program."""
    return [sys.executable, "-c", textwrap.dedent(body)]


def run_host(body: str, *arguments: str, timeout: float = 120.0) -> subprocess.CompletedProcess:
    """Runs `body` as a host program with `arguments` (sys.argv[1:]) until it exits."""
    return subprocess.run(host_program(body) + list(arguments), env=host_environment(), capture_output=True,
                          text=True, timeout=timeout)


def start_host(body: str, *arguments: str) -> subprocess.Popen:
    """Starts `body` as a host program with `arguments`, its output readable line by line."""
    return subprocess.Popen(host_program(body) + list(arguments), env=host_environment(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
