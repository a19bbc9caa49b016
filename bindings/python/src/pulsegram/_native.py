"""The shared library and its C interface (pulsegram/pulsegram_c.h), declared for ctypes.

Where the library is looked for, in order: the path in the environment variable
PULSEGRAM_LIBRARY, a libpulsegram.so.1 (or libpulsegram.so) next to this package, then the
system's library path.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path

LIBRARY_VARIABLE = "PULSEGRAM_LIBRARY"

# As a text's length: the text ends at its first NUL.
NUL_TERMINATED = ctypes.c_size_t(-1).value

# pulsegram_value_type
VALUE_TEXT = 1
VALUE_INTEGER = 2
VALUE_DOUBLE = 3
VALUE_BOOLEAN = 4
VALUE_DATE = 5
VALUE_DICTIONARY = 6

# pulsegram_user_context_field
CONTEXT_USER_ID = 1
CONTEXT_LOGIN_MECHANISM = 2
CONTEXT_APP_ID = 3
CONTEXT_ORGANIZATION_ID = 4
CONTEXT_DEVICE_APP_SIGNATURE = 5
CONTEXT_CUSTOMER_ACCOUNT_ID = 6


class Text(ctypes.Structure):
    _fields_ = [("data", ctypes.c_char_p), ("length", ctypes.c_size_t)]


class Parameter(ctypes.Structure):
    pass  # its fields follow Value's, which refers to it


class Dictionary(ctypes.Structure):
    _fields_ = [("entries", ctypes.POINTER(Parameter)), ("count", ctypes.c_size_t)]


class _ValueUnion(ctypes.Union):
    _fields_ = [
        ("text", Text),
        ("integer", ctypes.c_int64),
        ("number", ctypes.c_double),
        ("boolean", ctypes.c_int32),
        ("date_ms", ctypes.c_int64),
        ("dictionary", Dictionary),
    ]


class Value(ctypes.Structure):
    _anonymous_ = ("_u",)
    _fields_ = [("type", ctypes.c_int32), ("_u", _ValueUnion)]


Parameter._fields_ = [("key", Text), ("value", Value)]


class BaseUrls(ctypes.Structure):
    _fields_ = [
        ("production", Text),
        ("alternate_production", Text),
        ("development", Text),
        ("staging", Text),
    ]


PrintHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)
TriggerActionObserver = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Parameter), ctypes.c_size_t)

_P = ctypes.POINTER
_SIGNATURES = {
    "pulsegram_version_string": (ctypes.c_char_p, []),
    "pulsegram_version_number": (ctypes.c_double, []),
    "pulsegram_application_did_become_active": (None, []),
    "pulsegram_application_will_resign_active": (None, []),
    "pulsegram_set_data_directory": (None, [ctypes.c_char_p, ctypes.c_size_t]),
    "pulsegram_set_bundle_info": (None, [_P(Parameter), ctypes.c_size_t]),
    "pulsegram_set_base_urls": (ctypes.c_int, [_P(BaseUrls)]),
    "pulsegram_set_certificate_authority_file": (None, [ctypes.c_char_p, ctypes.c_size_t]),
    "pulsegram_set_storage_limit": (None, [ctypes.c_uint64]),
    "pulsegram_set_print_handler": (None, [PrintHandler, ctypes.c_void_p]),
    "pulsegram_add_trigger_action_observer": (None, [TriggerActionObserver, ctypes.c_void_p]),
    "pulsegram_remove_trigger_action_observer": (None, [TriggerActionObserver, ctypes.c_void_p]),
    "pulsegram_configure_with_ids": (
        None,
        [ctypes.c_char_p, ctypes.c_size_t] * 4,
    ),
    "pulsegram_set_user_id": (None, [ctypes.c_char_p, ctypes.c_size_t]),
    "pulsegram_set_user_id_with_customer_account_id": (None, [ctypes.c_char_p, ctypes.c_size_t] * 2),
    "pulsegram_reset_user_id": (None, []),
    "pulsegram_set_user_attribute": (None, [ctypes.c_char_p, ctypes.c_size_t, _P(Value)]),
    "pulsegram_set_well_known_user_attribute": (None, [ctypes.c_int32, _P(Value)]),
    "pulsegram_log": (None, [ctypes.c_char_p, ctypes.c_size_t, _P(Parameter), ctypes.c_size_t]),
    "pulsegram_did_register_for_remote_notifications": (None, [ctypes.c_char_p, ctypes.c_size_t]),
    "pulsegram_did_fail_to_register_for_remote_notifications": (
        None,
        [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t],
    ),
    "pulsegram_request_user_notifications_permission": (None, []),
    "pulsegram_handle_remote_notification": (None, [_P(Parameter), ctypes.c_size_t, ctypes.c_int]),
    "pulsegram_flush": (ctypes.c_int, [ctypes.c_int64]),
    "pulsegram_shutdown": (ctypes.c_int, [ctypes.c_int64]),
    "pulsegram_set_consent_required": (None, [ctypes.c_int]),
    "pulsegram_consent_state": (ctypes.c_int32, []),
    "pulsegram_grant_consent": (ctypes.c_int, []),
    "pulsegram_deny_consent": (ctypes.c_int, []),
    "pulsegram_erase_local_data": (ctypes.c_int, []),
    "pulsegram_user_context_is_initialized": (ctypes.c_int, []),
    # Returns a pointer the library owns until pulsegram_string_free: kept as a plain address.
    "pulsegram_user_context_copy": (ctypes.c_void_p, [ctypes.c_int32, _P(ctypes.c_size_t)]),
    "pulsegram_string_free": (None, [ctypes.c_void_p]),
}


def library_path() -> str:
    """The path (or name) of the shared library to load."""
    configured = os.environ.get(LIBRARY_VARIABLE)
    if configured:
        return configured
    here = Path(__file__).resolve().parent
    for name in ("libpulsegram.so.1", "libpulsegram.so"):
        candidate = here / name
        if candidate.exists():
            return str(candidate)
    found = ctypes.util.find_library("pulsegram")
    if found:
        return found
    raise ImportError(
        "pulsegram: the shared library libpulsegram.so.1 was not found: set "
        f"{LIBRARY_VARIABLE} to its path, put it next to the package, or install it on the "
        "library path"
    )


def load() -> ctypes.CDLL:
    """Loads the library and declares every function of its C interface."""
    path = library_path()
    try:
        library = ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(f"pulsegram: can't load {path}: {error}") from error
    for name, (result, arguments) in _SIGNATURES.items():
        try:
            function = getattr(library, name)
        except AttributeError as error:
            raise ImportError(
                f"pulsegram: {path} has no {name}: a shared library of Pulsegram 1.0 or later is needed"
            ) from error
        function.restype = result
        function.argtypes = arguments
    return library
