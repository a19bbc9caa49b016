"""Pulsegram for Python: a client-side engagement and analytics library.

Configure it once, log named events with typed parameters, and set the signed-in user and
typed user attributes; the library delivers everything through its persistent queue, retried
across restarts. What a call accepted is durable the moment it returns, even if the process is
killed right after.

    import pulsegram

    pulsegram.set_bundle_info({"CFBundleIdentifier": "com.example.notes",
                               "CFBundleShortVersionString": "3.1.0"})
    pulsegram.configure("notes-app", organization_id="acme")
    pulsegram.log("note_created", words=120, shared=False, folder="Work")
    pulsegram.set_user_id("user-42")
    pulsegram.set_user_attribute(pulsegram.UserAttribute.EMAIL_ID, "ada@example.com")
    pulsegram.flush(5.0)

Values are ``str``, ``int`` (64-bit), ``float``, ``bool`` and ``datetime.datetime`` (a naive one
is taken as local time, as ``datetime.timestamp`` does); any other type raises ``TypeError``
before the library is called. Misuse the library itself detects (logging before configuring, a
number that is not finite) is reported as one fixed English line through the print handler, as
in every other language, and the call does nothing.

Everything here is thread-safe. The library runs on threads of its own: the print handler and
trigger action observers are called on them (the binding unhooks them when the interpreter
exits). The shared library is found through the environment variable PULSEGRAM_LIBRARY, next to
this package, or on the system's library path.
"""

from __future__ import annotations

import atexit
import ctypes
import datetime as _datetime
import enum
import os
import threading
from collections.abc import Callable, Mapping
from typing import Any, Union

from . import _native

__all__ = [
    "Consent",
    "ParameterValue",
    "UserAttribute",
    "add_trigger_action_observer",
    "app_id",
    "application_did_become_active",
    "application_will_resign_active",
    "configure",
    "consent",
    "customer_account_id",
    "deny_consent",
    "device_app_signature",
    "did_fail_to_register_for_remote_notifications",
    "did_register_for_remote_notifications",
    "erase_local_data",
    "flush",
    "grant_consent",
    "handle_remote_notification",
    "is_initialized",
    "log",
    "login_mechanism",
    "organization_id",
    "remove_trigger_action_observer",
    "request_user_notifications_permission",
    "reset_user_id",
    "set_base_urls",
    "set_bundle_info",
    "set_certificate_authority_file",
    "set_consent_required",
    "set_data_directory",
    "set_print_handler",
    "set_storage_limit",
    "set_user_attribute",
    "set_user_id",
    "shutdown",
    "user_id",
    "version",
]

_lib = _native.load()

#: What an event parameter or a user attribute may be.
ParameterValue = Union[str, int, float, bool, _datetime.datetime]

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1
_EPOCH = _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
_MILLISECOND = _datetime.timedelta(milliseconds=1)


class UserAttribute(enum.IntEnum):
    """The well-known user attributes, sent under their names ("Email Id", ...)."""

    USER_ID = 1
    NAME = 2
    EMAIL_ID = 3
    MOBILE_NUMBER = 4
    DATE_OF_BIRTH = 5
    GENDER = 6
    COUNTRY = 7
    LANGUAGE = 8


def version() -> str:
    """The library's version text, such as "1.0"."""
    return _lib.pulsegram_version_string().decode("utf-8")


# ---------------------------------------------------------------------------------------------
# Converting to the C interface's values


def _utf8(text: str) -> bytes:
    # Lone surrogates (from undecodable file names) travel as they are; the library repairs
    # ill-formed UTF-8 to U+FFFD, as it does for every language.
    return text.encode("utf-8", "surrogatepass")


def _require_text(what: str, text: object) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"{what} must be str, not {type(text).__name__}")
    return _utf8(text)


def _optional_text(what: str, text: object) -> bytes | None:
    return None if text is None else _require_text(what, text)


def _set_text(field: _native.Text, data: bytes | None) -> None:
    field.data = data
    field.length = 0 if data is None else len(data)


def _milliseconds(moment: _datetime.datetime) -> int:
    if moment.tzinfo is None:
        moment = moment.astimezone()  # local time, as datetime.timestamp() takes it
    return (moment - _EPOCH) // _MILLISECOND


def _describe(what: str | tuple[str, str]) -> str:
    return what if isinstance(what, str) else f"{what[0]} {what[1]!r}"


def _fill_value(target: _native.Value, value: object, what: str | tuple[str, str], nesting: bool,
                keep: list) -> None:
    """Fills `target` from `value`, or raises TypeError (OverflowError for an int beyond 64 bits).
    `what` names the value in the error: a text, or the list's name and the key (formatted only
    then)."""
    if isinstance(value, bool):  # before int: bool is an int
        target.type = _native.VALUE_BOOLEAN
        target.boolean = 1 if value else 0
    elif isinstance(value, int):
        if not _INT64_MIN <= value <= _INT64_MAX:
            raise OverflowError(f"{_describe(what)}: {value} does not fit in 64 bits")
        target.type = _native.VALUE_INTEGER
        target.integer = value
    elif isinstance(value, float):
        target.type = _native.VALUE_DOUBLE
        target.number = value
    elif isinstance(value, str):
        data = _utf8(value)
        keep.append(data)
        target.type = _native.VALUE_TEXT
        _set_text(target.text, data)
    elif isinstance(value, _datetime.datetime):
        target.type = _native.VALUE_DATE
        target.date_ms = _milliseconds(value)
    elif nesting and isinstance(value, Mapping):
        entries = _parameters(value, _describe(what), nesting, keep)
        target.type = _native.VALUE_DICTIONARY
        target.dictionary.entries = entries
        target.dictionary.count = len(value)
    else:
        allowed = "str, int, float, bool, datetime or a mapping" if nesting else "str, int, float, bool or datetime"
        raise TypeError(f"{_describe(what)} must be {allowed}, not {type(value).__name__}")


def _parameters(values: Mapping[str, Any], what: str, nesting: bool, keep: list):
    """A C array of parameters for `values` (its buffers kept alive in `keep`)."""
    array = (_native.Parameter * len(values))()
    keep.append(array)
    for entry, (key, value) in zip(array, values.items()):
        if not isinstance(key, str):
            raise TypeError(f"{what} keys must be str, not {type(key).__name__}")
        key_bytes = _utf8(key)
        keep.append(key_bytes)
        _set_text(entry.key, key_bytes)
        _fill_value(entry.value, value, (what, key), nesting, keep)
    return array


def _timeout_ms(seconds: float) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(seconds).__name__}")
    if seconds != seconds:  # NaN
        raise ValueError("timeout must be a number of seconds, not NaN")
    return int(max(0.0, min(float(seconds), 2.0**40 / 1000)) * 1000)


# ---------------------------------------------------------------------------------------------
# The host: its application, environment and lifecycle. Set these before configuring.


def application_did_become_active() -> None:
    """The application became active: a new session starts, pending events are sent."""
    _lib.pulsegram_application_did_become_active()


def application_will_resign_active() -> None:
    """The application is about to resign active: the session ends, pending events are sent."""
    _lib.pulsegram_application_will_resign_active()


def set_data_directory(directory: str | os.PathLike[str] | bytes) -> None:
    """Where the library keeps its store, preferences, keychain items and log (default:
    $XDG_DATA_HOME/<bundle identifier or program name>)."""
    path = os.fsencode(directory)
    _lib.pulsegram_set_data_directory(path, len(path))


def set_bundle_info(info: Mapping[str, str | int | float | bool]) -> None:
    """Replaces the application's info dictionary ("CFBundleIdentifier", "CFBundleName",
    "CFBundleShortVersionString", ...): texts, integers, floats and booleans."""
    keep: list = []
    for key, value in info.items():
        if isinstance(value, _datetime.datetime):
            raise TypeError(f"bundle info {key!r} must be str, int, float or bool, not datetime")
    array = _parameters(info, "bundle info", False, keep)
    _lib.pulsegram_set_bundle_info(array, len(info))


def set_base_urls(production: str, alternate_production: str | None = None, development: str | None = None,
                  staging: str | None = None) -> bool:
    """Replaces the four server environments' base URLs (those not given take `production`).
    Each must be https (plain http only to a loopback host) and end with "/". Returns whether
    they were taken; refused, nothing changes."""
    urls = _native.BaseUrls()
    keep = []
    for name, url in (("production", production), ("alternate_production", alternate_production),
                      ("development", development), ("staging", staging)):
        data = _require_text(f"{name} URL", production if url is None else url)
        keep.append(data)
        _set_text(getattr(urls, name), data)
    return _lib.pulsegram_set_base_urls(ctypes.byref(urls)) == 1


def set_certificate_authority_file(path: str | os.PathLike[str] | bytes | None) -> None:
    """A PEM file of certificate authorities to verify the server with; None restores the
    system's."""
    data = None if path is None else os.fsencode(path)
    _lib.pulsegram_set_certificate_authority_file(data, 0 if data is None else len(data))


def set_storage_limit(limit_bytes: int) -> None:
    """The most bytes of requests kept while they can't be delivered (default 100 MiB)."""
    if isinstance(limit_bytes, bool) or not isinstance(limit_bytes, int):
        raise TypeError(f"the storage limit must be int, not {type(limit_bytes).__name__}")
    if not 0 <= limit_bytes < 2**64:
        raise OverflowError(f"the storage limit {limit_bytes} is not an unsigned 64-bit number")
    _lib.pulsegram_set_storage_limit(limit_bytes)


_callbacks_lock = threading.Lock()
_print_handler: Any = None  # the ctypes function the library holds, kept alive
_trigger_observers: dict[Callable[[dict[str, str]], None], Any] = {}


def set_print_handler(handler: Callable[[str], None] | None) -> None:
    """Where the library's fixed English lines go (default: standard output); None restores the
    default. The handler runs on any thread, the library's included; once this returns, the
    previous handler is not running and is never called again."""
    global _print_handler
    if handler is None:
        with _callbacks_lock:
            _lib.pulsegram_set_print_handler(_native.PrintHandler(), None)  # a NULL function: the default
            _print_handler = None
        return
    if not callable(handler):
        raise TypeError("the print handler must be callable")

    def trampoline(_context, line, length):
        handler(ctypes.string_at(line, length).decode("utf-8", "replace"))

    function = _native.PrintHandler(trampoline)
    with _callbacks_lock:
        _lib.pulsegram_set_print_handler(function, None)
        _print_handler = function


def add_trigger_action_observer(observer: Callable[[dict[str, str]], None]) -> None:
    """Calls `observer` with each action the server asks for after a watched event, or holds
    for the user: "actionType" ("Survey" or "RichPushCampaign"), "forEventName", and when present
    "surveyId", "richPushCampaignId" and "inAppPopUp" (JSON text). It runs on a thread of the
    library's. Adding an observer already added does nothing."""
    if not callable(observer):
        raise TypeError("the observer must be callable")

    def trampoline(_context, fields, count):
        action = {}
        for index in range(count):
            key, value = fields[index].key, fields[index].value.text
            action[ctypes.string_at(key.data, key.length).decode("utf-8", "replace")] = ctypes.string_at(
                value.data, value.length).decode("utf-8", "replace")
        observer(action)

    with _callbacks_lock:
        if observer in _trigger_observers:
            return
        function = _native.TriggerActionObserver(trampoline)
        _lib.pulsegram_add_trigger_action_observer(function, None)
        _trigger_observers[observer] = function


def remove_trigger_action_observer(observer: Callable[[dict[str, str]], None]) -> None:
    """Stops calling `observer`; once this returns, it is not running and is never called again."""
    with _callbacks_lock:
        function = _trigger_observers.pop(observer, None)
        if function is not None:
            _lib.pulsegram_remove_trigger_action_observer(function, None)


@atexit.register
def _unhook() -> None:
    # The library's threads outlive the interpreter: nothing of theirs may call into it once it
    # is being torn down.
    if _print_handler is not None:
        set_print_handler(None)
    for observer in list(_trigger_observers):
        remove_trigger_action_observer(observer)


# ---------------------------------------------------------------------------------------------
# Configuration, user and events


def configure(app_id: str, *, organization_id: str | None = None, user_id: str | None = None,
              customer_account_id: str | None = None) -> None:
    """Configures the library for `app_id` and starts reporting. The ids not given are cleared,
    except that giving only `user_id` keeps the stored organization and customer account ids.
    `organization_id` chooses the server environment; a `user_id` is used only when no user is
    stored yet. Call it once, early."""
    app = _require_text("app_id", app_id)
    organization = _optional_text("organization_id", organization_id)
    user = _optional_text("user_id", user_id)
    customer = _optional_text("customer_account_id", customer_account_id)
    arguments = []
    for text in (app, organization, user, customer):
        arguments += [text, 0 if text is None else len(text)]
    _lib.pulsegram_configure_with_ids(*arguments)


_KEEP = object()  # set_user_id without a customer account id: the stored one stays


def set_user_id(user_id: str, customer_account_id: str | None | object = _KEEP) -> None:
    """Makes `user_id` the signed-in user and tells the server; with `customer_account_id`, keeps
    it first (None clears it)."""
    user = _require_text("user_id", user_id)
    if customer_account_id is _KEEP:
        _lib.pulsegram_set_user_id(user, len(user))
        return
    customer = _optional_text("customer_account_id", customer_account_id)
    _lib.pulsegram_set_user_id_with_customer_account_id(user, len(user), customer,
                                                        0 if customer is None else len(customer))


def reset_user_id() -> None:
    """Replaces the user with a new guest and tells the server."""
    _lib.pulsegram_reset_user_id()


def set_user_attribute(key: str | UserAttribute, value: ParameterValue) -> None:
    """Sets an attribute of the current user, sent to the server at once with its type."""
    keep: list = []
    typed = _native.Value()
    _fill_value(typed, value, "the attribute's value", False, keep)
    if isinstance(key, UserAttribute):
        _lib.pulsegram_set_well_known_user_attribute(int(key), ctypes.byref(typed))
        return
    name = _require_text("the attribute's key", key)
    _lib.pulsegram_set_user_attribute(name, len(name), ctypes.byref(typed))


def log(name: str, /, **params: ParameterValue) -> None:
    """Logs the event `name` (longer than 40 characters is cut, with a warning) with `params`.
    Keys that aren't Python names go through a dictionary: ``log("x", **{"a key": 1})``."""
    event = _require_text("the event's name", name)
    if not params:
        _lib.pulsegram_log(event, len(event), None, 0)
        return
    keep: list = []
    array = _parameters(params, "parameter", False, keep)
    _lib.pulsegram_log(event, len(event), array, len(params))


# ---------------------------------------------------------------------------------------------
# Remote notifications: these work whether or not the library is configured.


def did_register_for_remote_notifications(token: bytes) -> None:
    """The device token the push service gave, as raw bytes; taken while a registration waits for
    it (up to 45 seconds after configuring or an activation)."""
    if not isinstance(token, (bytes, bytearray, memoryview)):
        raise TypeError(f"the token must be bytes, not {type(token).__name__}")
    data = bytes(token)
    _lib.pulsegram_did_register_for_remote_notifications(data, len(data))


def did_fail_to_register_for_remote_notifications(domain: str, code: int, description: str | None = None) -> None:
    """The push service's registration failure; registration is tried again at the next
    activation."""
    domain_bytes = _require_text("the error's domain", domain)
    if isinstance(code, bool) or not isinstance(code, int):
        raise TypeError(f"the error's code must be int, not {type(code).__name__}")
    if not _INT64_MIN <= code <= _INT64_MAX:
        raise OverflowError(f"the error's code {code} does not fit in 64 bits")
    text = _optional_text("the error's description", description)
    _lib.pulsegram_did_fail_to_register_for_remote_notifications(domain_bytes, len(domain_bytes), code, text,
                                                                 0 if text is None else len(text))


def request_user_notifications_permission() -> None:
    """Asks the user to allow notifications unless they are; at most once in 30 days."""
    _lib.pulsegram_request_user_notifications_permission()


def handle_remote_notification(user_info: Mapping[str, Any], show_dropdown: bool = False) -> None:
    """A remote notification the host received, its payload as a mapping (nested mappings such as
    "aps" included). A text "notificationId" is acknowledged to the server; with
    `show_dropdown`, a text alert ("aps" then "alert") shows as a drop-down banner."""
    if not isinstance(user_info, Mapping):
        raise TypeError(f"the payload must be a mapping, not {type(user_info).__name__}")
    keep: list = []
    array = _parameters(user_info, "payload", True, keep)
    _lib.pulsegram_handle_remote_notification(array, len(user_info), 1 if show_dropdown else 0)


# ---------------------------------------------------------------------------------------------
# Delivery and unloading


def flush(timeout: float = 5.0) -> bool:
    """Waits at most `timeout` seconds until everything logged so far is delivered; returns
    whether it was."""
    return _lib.pulsegram_flush(_timeout_ms(timeout)) == 1


def shutdown(timeout: float = 5.0) -> bool:
    """Flushes for at most `timeout` seconds, then stops the library for good (every later call
    prints one line and does nothing). Returns whether everything was delivered."""
    return _lib.pulsegram_shutdown(_timeout_ms(timeout)) == 1


# ---------------------------------------------------------------------------------------------
# Consent and local data


class Consent(enum.IntEnum):
    """The user's choice about what the library collects and sends."""

    PENDING = 0  #: not asked yet: records are kept on this device, nothing is sent
    GRANTED = 1  #: collected and sent
    DENIED = 2  #: nothing is kept and nothing is sent


def set_consent_required(required: bool) -> None:
    """Whether the user must agree before anything leaves the device (default False). Set it
    before `configure`: a data directory where no choice was ever made then starts pending."""
    _lib.pulsegram_set_consent_required(1 if required else 0)


def consent() -> Consent:
    """The choice in force, kept in the data directory across runs."""
    return Consent(_lib.pulsegram_consent_state())


def grant_consent() -> bool:
    """The user agrees: what was kept while pending is sent, in order. Returns whether the choice
    is stored for later runs too."""
    return _lib.pulsegram_grant_consent() == 1


def deny_consent() -> bool:
    """The user refuses or withdraws: nothing more is kept or sent, and everything kept and not
    delivered is deleted from memory and the files before it returns. Returns whether the choice
    is stored and all of it is gone."""
    return _lib.pulsegram_deny_consent() == 1


def erase_local_data() -> bool:
    """Erases everything the library keeps for the application and stops it for the rest of the
    process; the next run starts as a first install. Returns whether every file is gone."""
    return _lib.pulsegram_erase_local_data() == 1


# ---------------------------------------------------------------------------------------------
# The user context, read from memory


def _context(field: int) -> str | None:
    length = ctypes.c_size_t(0)
    address = _lib.pulsegram_user_context_copy(field, ctypes.byref(length))
    if not address:
        return None
    try:
        return ctypes.string_at(address, length.value).decode("utf-8", "replace")
    finally:
        _lib.pulsegram_string_free(address)


def is_initialized() -> bool:
    """Whether the library has a user (it was configured on this data directory)."""
    return _lib.pulsegram_user_context_is_initialized() == 1


def user_id() -> str | None:
    """The current user's id."""
    return _context(_native.CONTEXT_USER_ID)


def login_mechanism() -> str | None:
    """"GUEST" for a generated guest, "AUTH" for a user id the host set."""
    return _context(_native.CONTEXT_LOGIN_MECHANISM)


def app_id() -> str | None:
    return _context(_native.CONTEXT_APP_ID)


def organization_id() -> str | None:
    return _context(_native.CONTEXT_ORGANIZATION_ID)


def customer_account_id() -> str | None:
    return _context(_native.CONTEXT_CUSTOMER_ACCOUNT_ID)


def device_app_signature() -> str | None:
    return _context(_native.CONTEXT_DEVICE_APP_SIGNATURE)
