#!/usr/bin/env python3
"""The collector's debug view in headless Chromium, while a host program reports to it.

Usage: debug_view_test.py COLLECTOR HOST_PROGRAM SCREENSHOT.png

Starts the collector on a free loopback port, opens its page, scripts a 500 for the next
log-events request through the page, runs the host program against the collector, and checks
what the page shows: the events with their parameter types, the failed answer and the same
request sent again marked as a duplicate, and the filters. Saves a screenshot of the page.
"""
import os
import re
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_SECONDS = 60


def start_collector(program):
    collector = subprocess.Popen([program, "--port", "0"], stdout=subprocess.PIPE, text=True)
    for line in collector.stdout:
        found = re.match(r"Debug view: (http://127\.0\.0\.1:\d+)/", line)
        if found:
            return collector, found.group(1)
    raise RuntimeError("the collector did not say where its debug view is")


def open_browser():
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1100", "--no-proxy-server"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def rows(driver, selector=""):
    return driver.find_elements(By.CSS_SELECTOR, "#timeline tr.request" + selector)


def main():
    collector_program, host_program, screenshot = sys.argv[1:4]
    collector, origin = start_collector(collector_program)
    driver = open_browser()
    wait = WebDriverWait(driver, WAIT_SECONDS)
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
        assert driver.find_elements(By.CSS_SELECTOR, '.event[data-name="purchase"]')
        assert all(r.get_attribute("data-endpoint") == "logEvents" for r in rows(driver))
        driver.find_element(By.ID, "filter-event").clear()
        Select(driver.find_element(By.ID, "filter-endpoint")).select_by_value("authenticateUser")
        wait.until(lambda d: all(r.get_attribute("data-endpoint") == "authenticateUser" for r in rows(d)))
        assert rows(driver)
        Select(driver.find_element(By.ID, "filter-endpoint")).select_by_value("")
        wait.until(lambda d: len(rows(d)) > 3)

        driver.save_screenshot(screenshot)
        print("saved the page's screenshot to " + screenshot)

        # Clear empties the page.
        driver.find_element(By.ID, "clear").click()
        wait.until(lambda d: not rows(d))
    finally:
        driver.quit()
        collector.terminate()
        collector.wait(timeout=20)
    print("the debug view showed what the host sent")


if __name__ == "__main__":
    main()
