"""The Python binding against the real library and collector: the whole road from a host
program, values Python can't type refused before the library sees them, a trigger action
reaching a Python callback, and events logged by a process killed right after `log` returned
arriving in the next run, and where the package finds the library."""

from __future__ import annotations

import datetime
import decimal
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import PACKAGE_DIR, host_environment, run_host, start_host, wait_until

ROAD = """
    import datetime, json, sys
    import pulsegram

    lines = []
    pulsegram.set_print_handler(lines.append)
    data_directory, base_url = sys.argv[1], sys.argv[2]
    pulsegram.set_data_directory(data_directory)
    pulsegram.set_bundle_info({"CFBundleIdentifier": "io.pulsegram.python",
                               "CFBundleShortVersionString": "4.2.0", "CFBundleVersion": 7})
    taken = pulsegram.set_base_urls(base_url)
    refused = pulsegram.set_base_urls("http://example.com/sdk/v4/")
    pulsegram.configure("py-app", organization_id="dev-py")
    guest = pulsegram.login_mechanism()
    pulsegram.application_did_become_active()

    pulsegram.log("py_every_type", folder="Work", words=1234567890123, delta=-7, price=9.75,
                  shared=True, archived=False,
                  due=datetime.datetime(2022, 1, 31, 12, 30, 15, 250000, tzinfo=datetime.timezone.utc),
                  **{"with space": "ok", "title": "Notes \\u2713"})
    pulsegram.log("py_no_parameters")
    pulsegram.log("py_surrogate_\\udcff", text="lone \\ud800")
    pulsegram.log("py_not_finite", ratio=float("nan"))  # the library's own refusal, with its line

    pulsegram.set_user_attribute("seats", 3)
    pulsegram.set_user_attribute("plan", "gold")
    pulsegram.set_user_attribute("trial", True)
    pulsegram.set_user_attribute("score", 4.5)
    pulsegram.set_user_attribute("renewal", datetime.datetime(2022, 1, 31, 12, 30, 15, 250000,
                                                              tzinfo=datetime.timezone.utc))
    pulsegram.set_user_attribute(pulsegram.UserAttribute.EMAIL_ID, "ada@example.com")

    pulsegram.set_user_id("py-user-42", customer_account_id="acct-py")
    pulsegram.log("py_after_user_change")
    pulsegram.did_register_for_remote_notifications(bytes([0xDE, 0xAD, 0xBE, 0xEF, 0x02]))
    pulsegram.handle_remote_notification({"aps": {"alert": "Shipped"}, "notificationId": "n-py-17", "badge": 2},
                                         show_dropdown=True)
    pulsegram.application_will_resign_active()

    flushed = pulsegram.flush(60)
    context = {"user_id": pulsegram.user_id(), "login_mechanism": pulsegram.login_mechanism(),
               "app_id": pulsegram.app_id(), "organization_id": pulsegram.organization_id(),
               "customer_account_id": pulsegram.customer_account_id(), "guest_first": guest,
               "initialized": pulsegram.is_initialized(), "version": pulsegram.version()}
    shut_down = pulsegram.shutdown(10)
    pulsegram.log("py_after_shutdown")
    print(json.dumps({"taken": taken, "refused": refused, "flushed": flushed, "shut_down": shut_down,
                      "context": context, "lines": lines}))
"""

RENEWAL = "2022-01-31T12:30:15.250Z"


def parameters(event: dict) -> dict:
    return {p["attributeName"]: {k: v for k, v in p.items() if k != "attributeName"}
            for p in event.get("parameters", [])}


def test_the_whole_road_from_python(collector, tmp_path):
    run = run_host(ROAD, str(tmp_path / "data"), collector.base_url)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # nothing went wrong on the way out either (unhooking at exit)
    outcome = json.loads(run.stdout.strip().splitlines()[-1])
    assert outcome["taken"] is True and outcome["refused"] is False
    assert outcome["flushed"] is True and outcome["shut_down"] is True
    assert outcome["context"] == {"user_id": "py-user-42", "login_mechanism": "AUTH", "app_id": "py-app",
                                  "organization_id": "dev-py", "customer_account_id": "acct-py",
                                  "guest_first": "GUEST", "initialized": True, "version": "1.0"}
    assert "Invalid Event Attribute Value Type Execption" in outcome["lines"]
    assert outcome["lines"][-1] == "Pulsegram is shut down; the call does nothing."

    [every] = collector.events("py_every_type")
    assert parameters(every) == {
        "folder": {"dataType": "String", "stringValue": "Work"},
        "words": {"dataType": "Number", "numberValue": 1234567890123.0},
        "delta": {"dataType": "Number", "numberValue": -7.0},
        "price": {"dataType": "Number", "numberValue": 9.75},
        "shared": {"dataType": "Boolean", "booleanValue": True},
        "archived": {"dataType": "Boolean", "booleanValue": False},
        "due": {"dataType": "Date", "stringValue": RENEWAL},
        "with space": {"dataType": "String", "stringValue": "ok"},
        "title": {"dataType": "String", "stringValue": "Notes \u2713"},
    }
    [bare] = collector.events("py_no_parameters")
    assert parameters(bare) == {}
    # Lone surrogates travel as ill-formed UTF-8, which the library repairs.
    [repaired] = collector.events("py_surrogate_\ufffd\ufffd\ufffd")
    assert parameters(repaired) == {"text": {"dataType": "String", "stringValue": "lone \ufffd\ufffd\ufffd"}}
    assert collector.events("py_not_finite") == []
    assert collector.events("py_after_shutdown") == []

    attributes = {}
    for body in collector.bodies("logUserAttributes"):
        for attribute in body["userAttributes"]:
            attributes[attribute["name"]] = ({k: v for k, v in attribute.items() if k not in ("name", "loggedAtTime")},
                                             body["userId"])
    assert {name: typed for name, (typed, _) in attributes.items()} == {
        "seats": {"dataType": "Number", "numberValue": 3.0},
        "plan": {"dataType": "String", "stringValue": "gold"},
        "trial": {"dataType": "Boolean", "booleanValue": True},
        "score": {"dataType": "Number", "numberValue": 4.5},
        "renewal": {"dataType": "Date", "stringValue": RENEWAL},
        "Email Id": {"dataType": "String", "stringValue": "ada@example.com"},
    }
    assert all(user != "py-user-42" for _, user in attributes.values())  # set for the guest, before the change

    assert any(body.get("userId") == "py-user-42" for body in collector.bodies("authenticateUser"))
    [after_change] = [body for body in collector.bodies("logEvents")
                      if any(event["name"] == "py_after_user_change" for event in body["events"])]
    assert after_change["userId"] == "py-user-42"
    tokens = [body["deviceToken"] for body in collector.bodies("newDeviceToken")]
    assert tokens and set(tokens) == {"deadbeef02"}
    acknowledged = {body.get("notificationId") for body in collector.bodies("acknowledgePushNotification")}
    assert "n-py-17" in acknowledged
    [device] = collector.bodies("logDeviceAttributes")[:1]
    assert device["deviceAttributes"]["App Version"] == "4.2.0"


class Opaque:
    pass


# Each call must raise before the library sees it: the library would print a line for it (it is
# not configured in this process), and none may come.
WRONG_TYPES = [
    ("an object parameter", lambda p: p.log("e", value=Opaque()), TypeError),
    ("a None parameter", lambda p: p.log("e", value=None), TypeError),
    ("a bytes parameter", lambda p: p.log("e", value=b"raw"), TypeError),
    ("a list parameter", lambda p: p.log("e", value=[1, 2]), TypeError),
    ("a dict parameter", lambda p: p.log("e", value={"a": 1}), TypeError),
    ("a date without a time", lambda p: p.log("e", value=datetime.date(2022, 1, 31)), TypeError),
    ("a Decimal", lambda p: p.log("e", value=decimal.Decimal("1.5")), TypeError),
    ("an int beyond 64 bits", lambda p: p.log("e", value=2**63), OverflowError),
    ("an event name that is no str", lambda p: p.log(b"e"), TypeError),
    ("a parameter with a wrong one after right ones", lambda p: p.log("e", a=1, b="x", c=object()), TypeError),
    ("an attribute of None", lambda p: p.set_user_attribute("k", None), TypeError),
    ("an attribute key that is no str", lambda p: p.set_user_attribute(3, "v"), TypeError),
    ("a user id that is no str", lambda p: p.set_user_id(42), TypeError),
    ("an app id that is no str", lambda p: p.configure(None), TypeError),
    ("a token that is no bytes", lambda p: p.did_register_for_remote_notifications("dead"), TypeError),
    ("a payload value of a set", lambda p: p.handle_remote_notification({"aps": {1, 2}}), TypeError),
    ("a payload that is no mapping", lambda p: p.handle_remote_notification([("a", 1)]), TypeError),
    ("bundle info holding a date",
     lambda p: p.set_bundle_info({"When": datetime.datetime(2020, 1, 1)}), TypeError),
]


@pytest.mark.parametrize("call, error", [(c, e) for _, c, e in WRONG_TYPES], ids=[label for label, _, _ in WRONG_TYPES])
def test_values_python_cannot_type_raise_before_reaching_the_library(call, error, tmp_path):
    import pulsegram

    pulsegram.set_data_directory(tmp_path)
    lines: list[str] = []
    pulsegram.set_print_handler(lines.append)
    try:
        with pytest.raises(error):
            call(pulsegram)
        assert lines == []
        # A call that does reach the library is heard: its guard line comes.
        pulsegram.log("e")
        assert lines == ["Call configure before logging events."]
    finally:
        pulsegram.set_print_handler(None)


TRIGGERED = """
    import json, sys, threading
    import pulsegram

    heard = []
    arrived = threading.Event()

    def on_action(action):
        heard.append((action, threading.current_thread() is threading.main_thread()))
        arrived.set()

    pulsegram.set_data_directory(sys.argv[1])
    pulsegram.set_base_urls(sys.argv[2])
    pulsegram.add_trigger_action_observer(on_action)
    pulsegram.configure("py-app")
    # The watch list comes from the server after configuring: until it has, "purchase" is not
    # watched, so the event is logged again until an action arrives.
    for _ in range(200):
        pulsegram.log("purchase", amount=3)
        if arrived.wait(0.1):
            break
    print(json.dumps(heard))
    # Exiting with the observer registered: the binding unhooks it before the interpreter ends.
"""


def test_a_trigger_action_reaches_a_python_callback(start_collector, tmp_path):
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps({
        "watchList": {"surveyTriggerEvents": [{"eventName": "purchase", "featureId": "s-1"}]},
        "actions": {"purchase": [{"actionType": "Survey", "forEventName": "purchase", "surveyId": "s-1"}]},
    }))
    collector = start_collector(scenario)
    run = run_host(TRIGGERED, str(tmp_path / "data"), collector.base_url)
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # the observer still registered at exit was unhooked cleanly
    heard = json.loads(run.stdout.strip().splitlines()[-1])
    assert heard, "no action reached the callback"
    action, on_main_thread = heard[0]
    assert action == {"actionType": "Survey", "forEventName": "purchase", "surveyId": "s-1"}
    assert on_main_thread is False  # the library's own thread


KILLED = """
    import sys
    import pulsegram

    pulsegram.set_data_directory(sys.argv[1])
    pulsegram.set_base_urls(sys.argv[2])  # nothing listens there: nothing leaves this run
    pulsegram.configure("py-app")
    for i in range(int(sys.argv[3])):
        pulsegram.log("killed_run", i=i)
    print("logged", flush=True)
    sys.stdin.readline()  # killed while waiting here
"""

NEXT_RUN = """
    import sys
    import pulsegram

    pulsegram.set_data_directory(sys.argv[1])
    pulsegram.set_base_urls(sys.argv[2])
    pulsegram.configure("py-app")
    sys.exit(0 if pulsegram.flush(60) else 3)
"""


def test_events_of_a_process_killed_right_after_log_arrive_in_the_next_run(collector, tmp_path):
    count = 300
    data = str(tmp_path / "data")
    killed = start_host(KILLED, data, "http://127.0.0.1:9/sdk/v4/", str(count))
    try:
        assert killed.stdout.readline().strip() == "logged", killed.stderr.read()
        killed.send_signal(signal.SIGKILL)
    finally:
        killed.kill()
        killed.wait(timeout=10)
        for stream in (killed.stdin, killed.stdout, killed.stderr):
            stream.close()
    assert killed.returncode == -signal.SIGKILL
    assert collector.events("killed_run") == []

    run = run_host(NEXT_RUN, data, collector.base_url)
    assert run.returncode == 0, run.stderr
    assert wait_until(lambda: len(collector.events("killed_run")) >= count)
    numbers = sorted(parameters(event)["i"]["numberValue"] for event in collector.events("killed_run"))
    assert numbers == [float(i) for i in range(count)]  # each exactly once


PENDING_RUN = """
    import json, sys
    import pulsegram

    lines = []
    pulsegram.set_print_handler(lines.append)
    pulsegram.set_data_directory(sys.argv[1])
    pulsegram.set_base_urls(sys.argv[2])
    pulsegram.set_consent_required(True)
    pulsegram.configure("py-app")
    before = pulsegram.consent()
    pulsegram.log("py_pending", i=1)
    print(json.dumps({"before": before.name, "flushed": pulsegram.flush(5), "lines": lines}), flush=True)
    sys.stdin.readline()  # the parent looks at the collector meanwhile
    granted = pulsegram.grant_consent()
    flushed = pulsegram.flush(60)
    denied = pulsegram.deny_consent()
    pulsegram.log("py_denied")
    print(json.dumps({"granted": granted, "flushed": flushed, "denied": denied,
                      "after": pulsegram.consent().name, "lines": lines}), flush=True)
"""


def test_consent_pending_sends_nothing_until_granted(collector, tmp_path):
    host = start_host(PENDING_RUN, str(tmp_path / "data"), collector.base_url)
    try:
        pending = json.loads(host.stdout.readline())
        assert pending["before"] == "PENDING"
        assert pending["flushed"] is False
        assert "Consent is pending: nothing is sent until it is granted." in pending["lines"]
        assert collector.events("py_pending") == []
        host.stdin.write("go\n")
        host.stdin.flush()
        done = json.loads(host.stdout.readline())
    finally:
        host.kill()
        host.wait(timeout=10)
        for stream in (host.stdin, host.stdout, host.stderr):
            stream.close()
    assert done["granted"] and done["flushed"] and done["denied"]
    assert done["after"] == "DENIED"
    assert "Consent is denied: events are not kept." in done["lines"]
    assert len(collector.events("py_pending")) == 1
    assert collector.events("py_denied") == []


def test_the_library_is_found_next_to_the_package_or_through_the_variable(tmp_path):
    library = host_environment()["PULSEGRAM_LIBRARY"]
    installed = tmp_path / "site"
    shutil.copytree(PACKAGE_DIR / "pulsegram", installed / "pulsegram")
    (installed / "pulsegram" / "libpulsegram.so.1").symlink_to(os.path.realpath(library))
    probe = "import pulsegram, pulsegram._native as n; print(pulsegram.version(), n.library_path())"

    environment = {key: value for key, value in os.environ.items() if key != "PULSEGRAM_LIBRARY"}
    environment["PYTHONPATH"] = str(installed)
    found = subprocess.run([sys.executable, "-c", probe], env=environment, capture_output=True, text=True,
                           timeout=60)
    assert found.returncode == 0, found.stderr
    assert found.stdout.split() == ["1.0", str(installed / "pulsegram" / "libpulsegram.so.1")]

    # The variable comes first; a library that isn't there is an ImportError that says so.
    environment["PULSEGRAM_LIBRARY"] = str(tmp_path / "missing" / "libpulsegram.so.1")
    missing = subprocess.run([sys.executable, "-c", probe], env=environment, capture_output=True, text=True,
                             timeout=60)
    assert missing.returncode != 0
    assert "ImportError: pulsegram: can't load" in missing.stderr
