#!/usr/bin/env python3
"""The collector's debug view in headless Chromium, while a host program reports to it.

Usage: debug_view_test.py COLLECTOR HOST_PROGRAM SCREENSHOT.png

Starts the collector on a free loopback port, opens its page, scripts a 500 for the next
log-events request through the page, runs the host program against the collector, and checks
what the page shows: the events with their parameter types, the failed answer and the same
request sent again marked as a duplicate, and the filters. Saves a screenshot of the page.

Then a flood: 2,000 log-events requests of 100 events each, posted over concurrent connections
as fast as the collector takes them, in the shape the host's own request had. The page must
draw the last of them within 2 s of its arrival, never hold the main thread for more than
100 ms at a time (the Long Tasks API, and the page's own timing of each slice of its work),
keep no more than the collector keeps, draw everything again for a filter without holding the
main thread either, and give names that differ in one character colours far apart in the chart.
It prints the figures.
"""
import copy
import datetime
import http.client
import itertools
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import uuid

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_SECONDS = 60

FLOOD_REQUESTS = 2000
FLOOD_EVENTS = 100
FLOOD_CONNECTIONS = 2
FLOOD_SESSIONS = 20
# Names that differ in one character.
FLOOD_NAMES = ["tap_a", "tap_b", "tap_c", "tap_d"]
KEPT = 2000                 # what the collector keeps, and so the page
SHOW_WITHIN_MS = 2000
LONGEST_TASK_MS = 100


# The collector and the flood's senders run at a lower CPU priority than the browser: on a machine
# of two cores they would otherwise take the CPU from the page's main thread as they please, and
# the long tasks measured would be the machine's rather than the page's.
BACKGROUND_NICENESS = 10


def start_collector(program, output):
    # The collector prints every request (the flood's are 66 MB): into a file, not a pipe
    # that nobody would read.
    collector = subprocess.Popen([program, "--port", "0"], stdout=output, text=True,
                                 preexec_fn=lambda: os.nice(BACKGROUND_NICENESS))
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline and collector.poll() is None:
        with open(output.name) as printed:
            found = re.search(r"^Debug view: (http://127\.0\.0\.1:\d+)/$", printed.read(), re.M)
        if found:
            return collector, found.group(1)
        time.sleep(0.05)
    collector.kill()
    raise RuntimeError("the collector did not say where its debug view is")


def get_json(origin, path):
    with urllib.request.urlopen(origin + path, timeout=30) as answer:
        return json.load(answer)


def flood_bodies(template, count=FLOOD_REQUESTS):
    """Bodies like the host's log-events request, each with FLOOD_EVENTS events."""
    event = template["events"][0]
    bodies = []
    for i in range(count):
        body = copy.deepcopy(template)
        body["idempotencyId"] = str(uuid.uuid4()).upper()
        body["sessionId"] = "%s-flood-%d" % (template.get("sessionId", "session"), i % FLOOD_SESSIONS)
        now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds")
        body["events"] = []
        for j in range(FLOOD_EVENTS):
            flooded = copy.deepcopy(event)
            flooded["eventId"] = str(uuid.uuid4()).upper()
            flooded["name"] = FLOOD_NAMES[j % len(FLOOD_NAMES)]
            flooded["loggedAtTime"] = now.replace("+00:00", "Z")
            body["events"].append(flooded)
        bodies.append(json.dumps(body, separators=(",", ":")).encode())
    return bodies


def post_all(origin, path, bodies):
    """Posts the bodies over FLOOD_CONNECTIONS keep-alive connections at once; their statuses."""
    address = urllib.parse.urlsplit(origin)
    statuses = []
    lock = threading.Lock()
    next_body = iter(range(len(bodies)))

    def sender():
        os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), BACKGROUND_NICENESS)  # this thread
        connection = http.client.HTTPConnection(address.hostname, address.port, timeout=60)
        try:
            while True:
                with lock:
                    index = next(next_body, None)
                if index is None:
                    return
                connection.request("POST", path, body=bodies[index],
                                   headers={"Content-Type": "application/json"})
                answer = connection.getresponse()
                answer.read()
                with lock:
                    statuses.append(answer.status)
        finally:
            connection.close()

    threads = [threading.Thread(target=sender) for _ in range(FLOOD_CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    return statuses


def task_figures(long_tasks, began=None, ended=None):
    """The long tasks (over 50 ms, [start, duration] each) in words."""
    if not long_tasks:
        return "no main-thread task over 50 ms"
    text = "longest main-thread task %.0f ms (%d over 50 ms" % (max(d for _, d in long_tasks), len(long_tasks))
    if began is not None:
        text += "; %.0f ms at most while posting" % max(
            (d for t, d in long_tasks if began <= t < ended), default=0)
    return text + ")"


def canvas_colours(driver):
    return set(driver.execute_script("""
        const canvas = document.getElementById('chart');
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        const seen = new Set();
        for (let i = 0; i < data.length; i += 4) {
          if (data[i + 3] !== 255) continue;
          seen.add('#' + [data[i], data[i + 1], data[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join(''));
        }
        return [...seen];"""))


def check_flood(driver, origin, wait):
    """The flood case; returns its figures."""
    # The host's log-events request, as the library sent it, is the model for the flood's.
    entries = get_json(origin, "/_debug/requests?since=0")["requests"]
    model = next(e for e in entries if e["endpoint"] == "logEvents" and not e.get("duplicateOf")
                 and e.get("body", {}).get("events"))
    path = model["path"]
    before = [e["seq"] for e in entries]
    bodies = flood_bodies(model["body"])

    # A new request is added to what is shown, which isn't drawn again: the rows and events
    # shown before stay the very same elements.
    marked = driver.execute_script("""
        const shown = document.querySelectorAll('#timeline tr.request, #events .event');
        for (const node of shown) node.dataset.before = 'yes';
        return shown.length;""")
    assert post_all(origin, path, bodies[:1]) == [200]
    one = get_json(origin, "/_debug/requests?since=0&limit=1")["latest"]
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#timeline tr.request[data-seq="%d"]' % one)
               and d.find_elements(By.CSS_SELECTOR, '#events .event[data-name="%s"]' % FLOOD_NAMES[0]))
    assert marked > 0 and len(driver.find_elements(By.CSS_SELECTOR, '[data-before="yes"]')) == marked, marked

    assert driver.execute_script(
        "return PerformanceObserver.supportedEntryTypes.includes('longtask')"), "no Long Tasks API"
    # In the page: every task that holds its main thread over 50 ms (the Long Tasks API), and when
    # the newest row enters the timeline and the frame that draws it begins.
    driver.execute_script("""
        const flood = window.flood = { longTasks: [], newestSeq: 0, newestAt: 0, paintedAt: 0 };
        new PerformanceObserver((list) => {
          for (const task of list.getEntries()) flood.longTasks.push([task.startTime, task.duration]);
        }).observe({ type: 'longtask' });
        new MutationObserver((changes) => {
          const newest = flood.newestSeq;
          for (const change of changes) {
            for (const node of change.addedNodes) {
              if (node.nodeType !== Node.ELEMENT_NODE) continue;
              for (const row of node.matches('tr.request') ? [node] : node.querySelectorAll('tr.request')) {
                flood.newestSeq = Math.max(flood.newestSeq, Number(row.dataset.seq));
              }
            }
          }
          if (flood.newestSeq === newest) return;
          flood.newestAt = Date.now();
          flood.paintedAt = 0;
          const seq = flood.newestSeq;
          requestAnimationFrame(() => { if (flood.newestSeq === seq) flood.paintedAt = Date.now(); });
        }).observe(document.getElementById('timeline'), { childList: true, subtree: true });
        if (window.debugViewStats) {
          Object.assign(window.debugViewStats, { slices: 0, longestSliceMs: 0, pages: 0, mostReadsAtOnce: 0 });
        }""")

    began = driver.execute_script("return performance.now()")
    started = time.monotonic()
    statuses = post_all(origin, path, bodies[1:] + flood_bodies(model["body"], 1))
    posting = time.monotonic() - started
    posted = driver.execute_script("return performance.now()")
    assert len(statuses) == FLOOD_REQUESTS and set(statuses) == {200}, set(statuses)

    latest = get_json(origin, "/_debug/requests?since=0&limit=1")["latest"]
    last = get_json(origin, "/_debug/requests?since=%d" % (latest - 1))["requests"][0]
    assert last["seq"] == latest and last["endpoint"] == "logEvents"

    wait.until(lambda d: d.execute_script(
        "return flood.newestSeq >= arguments[0] && flood.paintedAt > 0", latest))
    # Everything taken in: the count, and the session headings that come last.
    wait.until(lambda d: d.find_element(By.ID, "count").text == "%d requests" % KEPT)
    expected_heading = "(%d)" % (FLOOD_REQUESTS // FLOOD_SESSIONS * FLOOD_EVENTS)
    wait.until(lambda d: all(h.endswith(expected_heading) for h in d.execute_script(
        "return [...document.querySelectorAll('#events .session > h4')].map((h) => h.textContent)")))
    flood = driver.execute_script("return flood")
    stats = driver.execute_script("return window.debugViewStats") or {}
    shown_after = flood["paintedAt"] - last["time"]
    long_tasks = flood["longTasks"]
    longest_task = max((d for _, d in long_tasks), default=0)
    print("flood: %d requests of %d events posted in %.2f s; the last drawn %d ms after it arrived; %s; "
          "the page's longest slice of work %.1f ms of %d, %d pages read"
          % (FLOOD_REQUESTS, FLOOD_EVENTS, posting, shown_after, task_figures(long_tasks, began, posted),
             stats.get("longestSliceMs", -1), stats.get("slices", 0), stats.get("pages", 0)))
    assert shown_after <= SHOW_WITHIN_MS, "the last request showed %d ms after it arrived" % shown_after
    assert longest_task <= LONGEST_TASK_MS, "a task held the main thread %.0f ms" % longest_task
    assert stats, "the page records no timings of its work"
    assert stats["longestSliceMs"] <= LONGEST_TASK_MS, stats
    # One read of the log in flight at a time, whatever the notifications.
    assert stats["mostReadsAtOnce"] == 1, stats

    # Bounded: the timeline holds what the collector keeps, newest first; the requests from
    # before the flood have left every view.
    seqs = driver.execute_script(
        "return [...document.querySelectorAll('#timeline tr.request')].map((r) => Number(r.dataset.seq))")
    assert seqs == list(range(latest, latest - KEPT, -1)), (seqs[:3], seqs[-3:], len(seqs))
    assert not set(seqs) & set(before)
    assert not driver.find_elements(By.CSS_SELECTOR, '.event[data-name="purchase"]')
    assert driver.find_element(By.CSS_SELECTOR, "#others .empty")
    sessions = driver.find_elements(By.CSS_SELECTOR, "#events .session")
    events = driver.execute_script("return [...document.querySelectorAll('#events .session')]"
                                   ".map((s) => s.querySelectorAll('.event').length)")
    # The page draws the latest 100 events of a session, 500 in all.
    assert len(sessions) >= 1 and max(events) <= 100 and sum(events) == 500, events
    newest = driver.execute_script("return document.querySelector('#events .event:last-child')"
                                   "?.dataset.name")
    assert newest in FLOOD_NAMES, newest

    # The names that differ in one character have colours of their own, in the legend and
    # in the chart.
    wait.until(lambda d: all(d.find_elements(By.CSS_SELECTOR, '#legend [data-name="%s"]' % n)
                             for n in FLOOD_NAMES))
    colours = {n: driver.find_element(By.CSS_SELECTOR, '#legend [data-name="%s"]' % n).get_attribute("data-color")
               for n in FLOOD_NAMES}
    # Not merely different: far apart (a colour from a hash of the name differs by a shade).
    rgb = {n: [int(c[i:i + 2], 16) for i in (1, 3, 5)] for n, c in colours.items()}
    closest = min(math.dist(rgb[a], rgb[b]) for a, b in itertools.combinations(FLOOD_NAMES, 2))
    assert closest >= 50, (colours, closest)
    swatches = {n: driver.find_element(By.CSS_SELECTOR, '#legend [data-name="%s"] i' % n).value_of_css_property(
        "background-color") for n in FLOOD_NAMES}
    assert len(set(swatches.values())) == len(FLOOD_NAMES), swatches
    drawn = canvas_colours(driver)
    assert set(colours.values()) <= drawn, (colours, sorted(drawn)[:20])

    # A filter over all that is kept: every view drawn again, in slices too.
    headings = ("return [...document.querySelectorAll('#events .session > h4')]"
                ".map((h) => h.textContent)")
    tasks_before = len(long_tasks)
    driver.find_element(By.ID, "filter-event").send_keys(FLOOD_NAMES[0])
    per_session = FLOOD_REQUESTS // FLOOD_SESSIONS * FLOOD_EVENTS // len(FLOOD_NAMES)
    wait.until(lambda d: all(h.endswith("(%d)" % per_session) for h in d.execute_script(headings)))
    names = set(driver.execute_script(
        "return [...document.querySelectorAll('#events .event')].map((e) => e.dataset.name)"))
    assert names == {FLOOD_NAMES[0]}, names
    assert len(rows(driver)) == KEPT
    driver.find_element(By.ID, "filter-event").clear()
    wait.until(lambda d: all(h.endswith(expected_heading) for h in d.execute_script(headings)))
    redrawing = driver.execute_script("return flood.longTasks")[tasks_before:]
    print("filtering %d requests and back: %s" % (KEPT, task_figures(redrawing)))
    assert max((d for _, d in redrawing), default=0) <= LONGEST_TASK_MS, redrawing

    # More names than the palette has colours: the later ones take its colours again, hatched,
    # so that no two names in the chart look alike.
    more = flood_bodies(model["body"], 1)[0]
    body = json.loads(more)
    extra = ["tap_%s" % c for c in "efghijklmn"]
    body["events"] = [dict(body["events"][0], name=name) for name in extra]
    assert post_all(origin, path, [json.dumps(body).encode()]) == [200]
    looks = "return [...document.querySelectorAll('#legend [data-name]')].map((i) => [i.dataset.name, " \
            "i.dataset.color, i.dataset.hatched || ''])"
    wait.until(lambda d: {n for n, _, _ in d.execute_script(looks)} >= set(extra))
    legend = driver.execute_script(looks)
    assert len(legend) > 12 and any(h for _, _, h in legend), legend
    assert len({(c, h) for _, c, h in legend}) == len(legend), legend
    return shown_after, longest_task


def open_browser():
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1100", "--no-proxy-server", "--disable-background-networking"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def rows(driver, selector=""):
    return driver.find_elements(By.CSS_SELECTOR, "#timeline tr.request" + selector)


def main():
    collector_program, host_program, screenshot = sys.argv[1:4]
    output = tempfile.NamedTemporaryFile("w", prefix="collector-", suffix=".log")
    collector, origin = start_collector(collector_program, output)
    driver = open_browser()
    # The page draws in steps after each change: an element found may be replaced before it is read.
    wait = WebDriverWait(driver, WAIT_SECONDS, ignored_exceptions=(StaleElementReferenceException,))
    try:
        driver.get(origin + "/")
        wait.until(lambda d: d.find_element(By.ID, "status").text == "live")
        # The page only loads what the collector serves.
        scripts = [s.get_attribute("src") for s in driver.find_elements(By.TAG_NAME, "script")]
        assert all(src.startswith(origin + "/") for src in scripts), scripts

        # The next log-events request gets a 500, scripted through the page.
        Select(driver.find_element(By.ID, "reply-endpoint")).select_by_value("logEvents")
        Select(driver.find_element(By.ID, "reply-kind")).select_by_value("status")
        for field, value in (("reply-status", "500"), ("reply-times", "1")):
            driver.find_element(By.ID, field).clear()
            driver.find_element(By.ID, field).send_keys(value)
        driver.find_element(By.ID, "reply-apply").click()
        wait.until(lambda d: "logEvents: HTTP 500 for the next 1" in d.find_element(By.ID, "reply-log").text)

        with tempfile.TemporaryDirectory() as data:
            subprocess.run([host_program, origin + "/sdk/v4/", data], check=True, timeout=120)

        # Events with their parameters' types, grouped under the user.
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '.user[data-user="viewer-1"] .event[data-name="purchase"]'))
        purchase = driver.find_element(By.CSS_SELECTOR, '.event[data-name="purchase"]')
        types = {p.get_attribute("data-name"): p.get_attribute("data-type")
                 for p in purchase.find_elements(By.CSS_SELECTOR, ".param")}
        assert types == {"sku": "String", "price": "Number", "trial": "Boolean", "purchased_at": "Date"}, types
        screen = driver.find_element(By.CSS_SELECTOR, '.event[data-name="screen_view"]')
        assert "load_ms: 182" in screen.text and "screen: home" in screen.text, screen.text

        # The failed answer, then the same request sent again, marked as a duplicate of it.
        wait.until(lambda d: rows(d, '[data-endpoint="logEvents"][data-status="500"]'))
        failed = rows(driver, '[data-endpoint="logEvents"][data-status="500"]')[0]
        assert "failed" in failed.find_element(By.CSS_SELECTOR, "td.answer").get_attribute("class")
        seq = failed.get_attribute("data-seq")
        again = wait.until(lambda d: rows(d, '[data-duplicate-of="%s"]' % seq))[0]
        assert again.get_attribute("data-idempotency-id") == failed.get_attribute("data-idempotency-id")
        assert again.get_attribute("data-status") == "200"
        assert "duplicate of #" + seq in again.text, again.text
        # Counted once among the events.
        assert len(driver.find_elements(By.CSS_SELECTOR, '.event[data-name="purchase"]')) == 1

        # The other requests, readable.
        others = driver.find_element(By.ID, "others").text
        assert "Email Id = ada@example.com (String)" in others, others
        assert "notification note-7 acknowledged" in others, others

        # Filters: an event name, then an endpoint.
        driver.find_element(By.ID, "filter-event").send_keys("purchase")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '.event[data-name="screen_view"]'))
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '.event[data-name="purchase"]')
                   and all(r.get_attribute("data-endpoint") == "logEvents" for r in rows(d)))
        driver.find_element(By.ID, "filter-event").clear()
        Select(driver.find_element(By.ID, "filter-endpoint")).select_by_value("authenticateUser")
        wait.until(lambda d: all(r.get_attribute("data-endpoint") == "authenticateUser" for r in rows(d)))
        assert rows(driver)
        Select(driver.find_element(By.ID, "filter-endpoint")).select_by_value("")
        wait.until(lambda d: len(rows(d)) > 3)

        driver.save_screenshot(screenshot)
        print("saved the page's screenshot to " + screenshot)

        # A click on a row shows the request's body, another hides it.
        failed = rows(driver, '[data-seq="%s"]' % seq)[0]
        failed.click()
        details = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#timeline tr.details pre"))[0] \
            .get_property("textContent")
        assert "idempotencyId " + failed.get_attribute("data-idempotency-id") in details, details
        assert '"events": [' in details, details
        failed.click()
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#timeline tr.details"))

        check_flood(driver, origin, wait)

        # Clear empties the page.
        driver.find_element(By.ID, "clear").click()
        wait.until(lambda d: not rows(d))
    finally:
        driver.quit()
        collector.terminate()
        collector.wait(timeout=20)
        output.close()
    print("the debug view showed what the host sent")


if __name__ == "__main__":
    main()
