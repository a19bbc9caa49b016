/* Pulsegram's C interface: everything a host drives the library through, for hosts that can't
 * use the C++ headers (C programs, other languages through their foreign-function interfaces,
 * C++ built with another compiler or standard library). It needs a C11 or C++ compiler and
 * includes nothing but the C standard library and <pulsegram/Export.h>.
 *
 * Rules every function keeps:
 *
 * - Texts are UTF-8 with an explicit length in bytes, so a host may pass a slice of a longer
 *   buffer with no terminator. PULSEGRAM_NUL_TERMINATED as the length means "up to the first
 *   NUL". Ill-formed UTF-8 is repaired (each bad sequence becomes U+FFFD), as the C++ interface
 *   repairs it. A NULL text means "absent" where a function says a text is optional; where one is
 *   required, NULL is refused.
 * - Lists are a pointer and a count. NULL with a count of 0 is an empty (or absent) list; NULL
 *   with any other count is refused.
 * - Every pointer a function takes needs to stay valid only for the duration of the call: the
 *   library copies what it keeps. What a callback receives is valid only while it runs.
 * - Nothing the library returns is freed by the host, except the texts that
 *   pulsegram_user_context_copy() returns, which go to pulsegram_string_free(), and the tasks the
 *   main executor is handed, which go to pulsegram_task_run() or pulsegram_task_discard().
 * - The functions never abort and never let an exception out. What they refuse is reported the
 *   way the C++ interface reports it: one fixed English line through the print handler (the
 *   line the C++ call prints when it refuses its input; for calls whose C++ counterpart refuses
 *   nothing, "<function>: <argument> is not valid."), plus a return value where the C++ call
 *   returns one.
 *   Malformed arguments (NULL, a length above PTRDIFF_MAX that isn't PULSEGRAM_NUL_TERMINATED, an
 *   unknown value type or enumeration value, dictionaries nested deeper than
 *   PULSEGRAM_MAX_DICTIONARY_DEPTH or holding more than PULSEGRAM_MAX_DICTIONARY_ENTRIES entries
 *   in all) are refused as a whole: nothing of the call takes effect.
 * - Every enumeration starts at 1: 0 (a zeroed field) is never a valid value. Enumerations travel
 *   as int32_t, so that their size doesn't depend on the compiler.
 * - Booleans are int: 0 is false, anything else true.
 * - Every function is thread-safe.
 *
 * Versioning: the functions below belong to the version node PULSEGRAM_C_1.0 of the shared
 * library. Later releases add functions (under new nodes), value types and enumeration values, but
 * never change what is declared here: the layout of the structures, the functions' parameters or
 * the meaning of a value. A library older than the header refuses a value type or enumeration
 * value it doesn't know, with its line. */
#ifndef PULSEGRAM_PULSEGRAM_C_H
#define PULSEGRAM_PULSEGRAM_C_H

#include <stddef.h>
#include <stdint.h>

#include "pulsegram/Export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Texts, values and parameters */

/** As a text's length: the text ends at its first NUL byte. */
#define PULSEGRAM_NUL_TERMINATED SIZE_MAX

/** How deep dictionaries may nest inside one list (a list's own entries are at depth 1). */
#define PULSEGRAM_MAX_DICTIONARY_DEPTH 32

/** How many entries one list may hold in all, its nested dictionaries' entries included. */
#define PULSEGRAM_MAX_DICTIONARY_ENTRIES 65536

/** A UTF-8 text: `length` bytes at `data` (or up to the first NUL with PULSEGRAM_NUL_TERMINATED). */
typedef struct pulsegram_text {
  const char* data;
  size_t length;
} pulsegram_text;

/** The type of a value, in pulsegram_value.type. */
typedef enum pulsegram_value_type {
  PULSEGRAM_VALUE_TEXT = 1,      /**< `text` */
  PULSEGRAM_VALUE_INTEGER = 2,   /**< `integer` */
  PULSEGRAM_VALUE_DOUBLE = 3,    /**< `number`; NaN and infinities are refused like in C++ */
  PULSEGRAM_VALUE_BOOLEAN = 4,   /**< `boolean`: 0 is false, anything else true */
  PULSEGRAM_VALUE_DATE = 5,      /**< `date_ms`: milliseconds since 1970-01-01T00:00:00Z (years 1 to 9999) */
  PULSEGRAM_VALUE_DICTIONARY = 6 /**< `dictionary`: only in notifications (events and attributes refuse it) */
} pulsegram_value_type;

struct pulsegram_parameter;

/** Text keys to values, in order (a repeated key is kept as given). */
typedef struct pulsegram_dictionary {
  const struct pulsegram_parameter* entries;
  size_t count;
} pulsegram_dictionary;

/** A tagged value: `type` (a pulsegram_value_type) says which member holds it. The helpers
 * below make one. */
typedef struct pulsegram_value {
  int32_t type;
  union {
    pulsegram_text text;
    int64_t integer;
    double number;
    int32_t boolean;
    int64_t date_ms;
    pulsegram_dictionary dictionary;
  };
} pulsegram_value;

/** One named value: an event parameter, a bundle info entry, a notification's payload entry. */
typedef struct pulsegram_parameter {
  pulsegram_text key;
  pulsegram_value value;
} pulsegram_parameter;

/** A text of `length` bytes, or up to the first NUL with PULSEGRAM_NUL_TERMINATED. */
static inline pulsegram_text pulsegram_text_of(const char* data, size_t length) {
  pulsegram_text text;
  text.data = data;
  text.length = length;
  return text;
}

static inline pulsegram_value pulsegram_text_value(const char* data, size_t length) {
  pulsegram_value value;
  value.type = PULSEGRAM_VALUE_TEXT;
  value.text = pulsegram_text_of(data, length);
  return value;
}

static inline pulsegram_value pulsegram_integer_value(int64_t integer) {
  pulsegram_value value;
  value.type = PULSEGRAM_VALUE_INTEGER;
  value.integer = integer;
  return value;
}

static inline pulsegram_value pulsegram_double_value(double number) {
  pulsegram_value value;
  value.type = PULSEGRAM_VALUE_DOUBLE;
  value.number = number;
  return value;
}

static inline pulsegram_value pulsegram_boolean_value(int boolean) {
  pulsegram_value value;
  value.type = PULSEGRAM_VALUE_BOOLEAN;
  value.boolean = boolean != 0;
  return value;
}

static inline pulsegram_value pulsegram_date_value(int64_t milliseconds_since_1970) {
  pulsegram_value value;
  value.type = PULSEGRAM_VALUE_DATE;
  value.date_ms = milliseconds_since_1970;
  return value;
}

static inline pulsegram_value pulsegram_dictionary_value(const pulsegram_parameter* entries, size_t count) {
  pulsegram_value value;
  value.type = PULSEGRAM_VALUE_DICTIONARY;
  value.dictionary.entries = entries;
  value.dictionary.count = count;
  return value;
}

/** A parameter whose key ends at its first NUL. */
static inline pulsegram_parameter pulsegram_parameter_of(const char* key, pulsegram_value value) {
  pulsegram_parameter parameter;
  parameter.key = pulsegram_text_of(key, PULSEGRAM_NUL_TERMINATED);
  parameter.value = value;
  return parameter;
}

/* ------------------------------------------------------------------------------------------ */
/* The library */

/** The library's version text, "1.0": a static text, never freed. */
PULSEGRAM_EXPORT const char* pulsegram_version_string(void);

/** The library's version number, 1.0. */
PULSEGRAM_EXPORT double pulsegram_version_number(void);

/* ------------------------------------------------------------------------------------------ */
/* The host: its application, environment and lifecycle. Set these before configuring. */

/** The application became active: a new session starts, pending events are sent. Call it from
 * the host's own lifecycle. */
PULSEGRAM_EXPORT void pulsegram_application_did_become_active(void);

/** The application is about to resign active: the session ends, pending events are sent. */
PULSEGRAM_EXPORT void pulsegram_application_will_resign_active(void);

/** The directory under which the library keeps its store, preferences, keychain items and log
 * (default: $XDG_DATA_HOME/<bundle identifier or executable name>). `path` is the file system's
 * bytes (not necessarily UTF-8); required. */
PULSEGRAM_EXPORT void pulsegram_set_data_directory(const char* path, size_t length);

/** Replaces the application's info dictionary ("CFBundleIdentifier", "CFBundleName",
 * "CFBundleShortVersionString", ...). Values are texts, integers, doubles or booleans; a list
 * holding another type is refused as a whole. */
PULSEGRAM_EXPORT void pulsegram_set_bundle_info(const pulsegram_parameter* entries, size_t count);

/** The four server environments' base URLs. */
typedef struct pulsegram_base_urls {
  pulsegram_text production;
  pulsegram_text alternate_production;
  pulsegram_text development;
  pulsegram_text staging;
} pulsegram_base_urls;

/** Replaces the base URLs. Each must be https (plain http only to a loopback host: 127.0.0.0/8,
 * localhost or [::1]) and end with "/". Returns 1 when they were taken, 0 (changing nothing)
 * when one is not acceptable or missing. */
PULSEGRAM_EXPORT int pulsegram_set_base_urls(const pulsegram_base_urls* urls);

/** A PEM file of certificate authorities to verify the server with, in place of the system's.
 * NULL (or an empty path) restores the system's. */
PULSEGRAM_EXPORT void pulsegram_set_certificate_authority_file(const char* path, size_t length);

/** The most bytes of requests kept stored while they can't be delivered (default 100 MiB); the
 * oldest go beyond it. */
PULSEGRAM_EXPORT void pulsegram_set_storage_limit(uint64_t bytes);

/** Receives each fixed line the library prints: `length` bytes of UTF-8 at `line`, which is also
 * NUL-terminated, without a trailing newline. Called from any thread. */
typedef void (*pulsegram_print_handler)(void* context, const char* line, size_t length);

/** Where the library's lines go (default: standard output); NULL restores the default. Once it
 * returns, the previous handler is not running on another thread and is never called again (when
 * called from inside that handler, it doesn't wait for the call it is in). */
PULSEGRAM_EXPORT void pulsegram_set_print_handler(pulsegram_print_handler handler, void* context);

/** A piece of the library's main-thread work, handed to the host's executor. */
typedef struct pulsegram_task pulsegram_task;

/** Runs `task` on the host's main thread (later), through pulsegram_task_run(). Called from
 * any thread. */
typedef void (*pulsegram_executor)(void* context, pulsegram_task* task);

/** Runs the library's main-thread work (lifecycle observers, screens) through the host's own
 * executor instead of a thread of the library's; NULL restores the library's thread. Once it
 * returns, the previous executor is not running on another thread and is never called again. */
PULSEGRAM_EXPORT void pulsegram_set_main_executor(pulsegram_executor executor, void* context);

/** Runs a task the executor was given, then frees it. Call it exactly once per task (or
 * pulsegram_task_discard()); NULL does nothing. */
PULSEGRAM_EXPORT void pulsegram_task_run(pulsegram_task* task);

/** Frees a task without running it (a host that stops its main loop). NULL does nothing. */
PULSEGRAM_EXPORT void pulsegram_task_discard(pulsegram_task* task);

/** An action the server asks for after a watched event, or holds for the user: text fields
 * "actionType" ("Survey" or "RichPushCampaign"), "forEventName", and when present "surveyId",
 * "richPushCampaignId" and "inAppPopUp" (the pop-up as JSON text), sorted by key. Called on a
 * thread of the library's. */
typedef void (*pulsegram_trigger_action_observer)(void* context, const pulsegram_parameter* fields,
                                                  size_t count);

/** Calls `observer` with `context` for each action the server asks for: at most one survey and
 * one campaign per answer, surveys first. NULL is refused. */
PULSEGRAM_EXPORT void pulsegram_add_trigger_action_observer(pulsegram_trigger_action_observer observer,
                                                            void* context);

/** Removes each registration of `observer` with `context`. Once it returns, they are not
 * running on another thread and are never called again (when called from inside the observer,
 * it doesn't wait for the call it is in). Nothing registered: nothing happens. */
PULSEGRAM_EXPORT void pulsegram_remove_trigger_action_observer(pulsegram_trigger_action_observer observer,
                                                               void* context);

/* ------------------------------------------------------------------------------------------ */
/* Configuration, user and events. These run on the caller's thread up to the hand-over to the
 * library's own queues and never wait for the network. Until the library is configured (in this
 * run or an earlier one on the same data directory), the calls after configuration print their
 * guard line and do nothing. */

/** Configures the library for `app_id` (required) and starts reporting; clears the stored
 * organization and customer account ids. Call once, early; calling again runs the whole sequence
 * again. */
PULSEGRAM_EXPORT void pulsegram_configure(const char* app_id, size_t app_id_length);

/** Configures the library as the C++ `configure` variant naming exactly the ids given: each of
 * `organization_id` (which chooses the server environment), `user_id` and
 * `customer_account_id` may be NULL (not given). Ids not given are cleared, except that giving
 * only a user id keeps both stored ids as they were. A user id is used only when no user is
 * stored yet. */
PULSEGRAM_EXPORT void pulsegram_configure_with_ids(const char* app_id, size_t app_id_length,
                                                   const char* organization_id, size_t organization_id_length,
                                                   const char* user_id, size_t user_id_length,
                                                   const char* customer_account_id,
                                                   size_t customer_account_id_length);

/** Makes `user_id` (required) the signed-in user and tells the server. */
PULSEGRAM_EXPORT void pulsegram_set_user_id(const char* user_id, size_t user_id_length);

/** Keeps `customer_account_id` (NULL clears it; also before configuration), then as
 * pulsegram_set_user_id(). */
PULSEGRAM_EXPORT void pulsegram_set_user_id_with_customer_account_id(const char* user_id,
                                                                     size_t user_id_length,
                                                                     const char* customer_account_id,
                                                                     size_t customer_account_id_length);

/** Replaces the user with a new guest and tells the server. */
PULSEGRAM_EXPORT void pulsegram_reset_user_id(void);

/** The well-known user attributes, sent under their names ("User Id", "Name", "Email Id", ...). */
typedef enum pulsegram_user_attribute {
  PULSEGRAM_USER_ATTRIBUTE_USER_ID = 1,
  PULSEGRAM_USER_ATTRIBUTE_NAME = 2,
  PULSEGRAM_USER_ATTRIBUTE_EMAIL_ID = 3,
  PULSEGRAM_USER_ATTRIBUTE_MOBILE_NUMBER = 4,
  PULSEGRAM_USER_ATTRIBUTE_DATE_OF_BIRTH = 5,
  PULSEGRAM_USER_ATTRIBUTE_GENDER = 6,
  PULSEGRAM_USER_ATTRIBUTE_COUNTRY = 7,
  PULSEGRAM_USER_ATTRIBUTE_LANGUAGE = 8
} pulsegram_user_attribute;

/** Sets an attribute of the current user under `key` (required), sent to the server at once with
 * its type: text, integer, double, boolean or date. */
PULSEGRAM_EXPORT void pulsegram_set_user_attribute(const char* key, size_t key_length,
                                                   const pulsegram_value* value);

/** As pulsegram_set_user_attribute(), for one of the well-known attributes (a
 * pulsegram_user_attribute). */
PULSEGRAM_EXPORT void pulsegram_set_well_known_user_attribute(int32_t attribute,
                                                              const pulsegram_value* value);

/** Logs an event named `name` (required; longer than 40 user-perceived characters is cut, with a
 * warning) with `count` parameters: texts, integers, doubles, booleans or dates. NULL parameters
 * log the event without any. A parameter that can't be typed refuses the whole event. */
PULSEGRAM_EXPORT void pulsegram_log(const char* name, size_t name_length,
                                    const pulsegram_parameter* parameters, size_t count);

/* ------------------------------------------------------------------------------------------ */
/* Remote notifications: these work whether or not the library is configured. */

/** The device token the push service gave, as raw bytes. Taken only while a registration waits
 * for it (up to 45 seconds after it started, at configuration or at an activation); it is then
 * sent to the server for the current user, and again whenever the user changes. */
PULSEGRAM_EXPORT void pulsegram_did_register_for_remote_notifications(const uint8_t* token, size_t length);

/** The push service's registration failure: its error domain (required), code and description
 * (NULL: none). Registration is tried again at the next activation. */
PULSEGRAM_EXPORT void pulsegram_did_fail_to_register_for_remote_notifications(const char* domain,
                                                                              size_t domain_length,
                                                                              int64_t code,
                                                                              const char* description,
                                                                              size_t description_length);

/** Asks the user to allow notifications unless they are allowed already; at most once in 30
 * days. */
PULSEGRAM_EXPORT void pulsegram_request_user_notifications_permission(void);

/** A remote notification the host received: its payload as a list of typed values, dictionaries
 * nested ("aps" holding "alert"); when a key repeats, the first counts. A text "notificationId"
 * is acknowledged to the server. With `show_dropdown`, a text alert also shows as a drop-down
 * banner for 5 seconds (call it on the host's main thread then). */
PULSEGRAM_EXPORT void pulsegram_handle_remote_notification(const pulsegram_parameter* user_info, size_t count,
                                                           int show_dropdown);

/* ------------------------------------------------------------------------------------------ */
/* Delivery and unloading */

/** Waits at most `timeout_ms` milliseconds until every event logged so far is handed to the
 * request queue and every queued request is delivered. Returns 1 when that point was reached, 0
 * otherwise. Blocks the caller. */
PULSEGRAM_EXPORT int pulsegram_flush(int64_t timeout_ms);

/** Flushes for at most `timeout_ms`, then stops for good, so that the host may unload the
 * library: every later call prints one line and does nothing. Returns 1 when everything was
 * delivered and stopping finished in time, else 0. Don't call it from a callback the library
 * runs. */
PULSEGRAM_EXPORT int pulsegram_shutdown(int64_t timeout_ms);

/* ------------------------------------------------------------------------------------------ */
/* Consent and local data */

/** The user's choice about what the library collects and sends. */
typedef enum pulsegram_consent {
  PULSEGRAM_CONSENT_PENDING = 0, /**< not asked yet: records are kept on this device, nothing is sent */
  PULSEGRAM_CONSENT_GRANTED = 1, /**< collected and sent */
  PULSEGRAM_CONSENT_DENIED = 2   /**< nothing is kept and nothing is sent */
} pulsegram_consent;

/** Whether the user must agree before anything leaves the device (nonzero: yes; default no). Set
 * it before configuring: a data directory where no choice was ever made then starts pending. */
PULSEGRAM_EXPORT void pulsegram_set_consent_required(int required);

/** The choice in force, a pulsegram_consent. */
PULSEGRAM_EXPORT int32_t pulsegram_consent_state(void);

/** The user agrees: what was kept while pending is sent, in order, then everything after. Returns
 * 1 when the choice is stored for later runs too, 0 when it holds for this run only. */
PULSEGRAM_EXPORT int pulsegram_grant_consent(void);

/** The user refuses or withdraws: from the call on nothing is kept or sent, and everything kept
 * and not delivered is deleted from memory and the files before it returns. Returns 1 when the
 * choice is stored and all of it is gone, else 0. Blocks the caller. */
PULSEGRAM_EXPORT int pulsegram_deny_consent(void);

/** Erases everything the library keeps for the application in its data directory and stops it
 * for the rest of the process; the next run starts as a first install. A denial stays stored.
 * Returns 1 when every file is gone, else 0. Blocks the caller. */
PULSEGRAM_EXPORT int pulsegram_erase_local_data(void);

/* ------------------------------------------------------------------------------------------ */
/* What the library knows about the current user and configuration, read from memory. */

/** A field of the user context. */
typedef enum pulsegram_user_context_field {
  PULSEGRAM_USER_CONTEXT_USER_ID = 1,
  PULSEGRAM_USER_CONTEXT_LOGIN_MECHANISM = 2, /**< "GUEST" or "AUTH" */
  PULSEGRAM_USER_CONTEXT_APP_ID = 3,
  PULSEGRAM_USER_CONTEXT_ORGANIZATION_ID = 4,
  PULSEGRAM_USER_CONTEXT_DEVICE_APP_SIGNATURE = 5,
  PULSEGRAM_USER_CONTEXT_CUSTOMER_ACCOUNT_ID = 6
} pulsegram_user_context_field;

/** Whether a user record exists (the library has been configured on this data directory): 1 or 0. */
PULSEGRAM_EXPORT int pulsegram_user_context_is_initialized(void);

/** A copy of `field` (a pulsegram_user_context_field) as NUL-terminated UTF-8, its length in bytes
 * stored in `*length` unless `length` is NULL; NULL when the field has no value (or is unknown).
 * Free it with pulsegram_string_free(). */
PULSEGRAM_EXPORT char* pulsegram_user_context_copy(int32_t field, size_t* length);

/** Frees a text the library returned. NULL does nothing. */
PULSEGRAM_EXPORT void pulsegram_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif /* PULSEGRAM_PULSEGRAM_C_H */
