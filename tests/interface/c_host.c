/* A host program written in C against <pulsegram/pulsegram_c.h> only, compiled as C11 with
 * -Wall -Wextra -Werror -pedantic. It drives the whole road against the collector at the base URL
 * it is given: host facts, configuration, events with every value type, attributes, a user change,
 * a push token and a notification, flush and shutdown; then every kind of malformed argument,
 * each of which must print its line and leave the process running.
 *
 *   pulsegram_c_host <data directory> <base URL>
 *
 * It checks what it can see itself (the lines printed, the values returned, the user context)
 * and exits with 0 only when everything held; what reached the collector is checked by
 * CProgram_test.cpp, which runs it. Names the collector must never see start "refused_". */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pthread.h>
#include <pulsegram/pulsegram_c.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------------------------------------
 * The lines the library printed (the print handler runs on any thread). */

#define MAX_LINES 4096
/* Lines are stored truncated to 511 bytes plus a terminator, so an expected line of 512 bytes or
   more could never compare equal to its stored copy. */
#define MAX_LINE_LENGTH 512

/* The print handler can run on any library thread while the main thread counts, so every read and
   write of lines and line_count takes this mutex. */
static pthread_mutex_t lines_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Once MAX_LINES lines are stored, later lines are echoed but dropped, so count_lines stops
   growing and every later expect_line would report a failure. */
static char lines[MAX_LINES][MAX_LINE_LENGTH];
/* Grows only under lines_mutex and never past MAX_LINES. */
static size_t line_count;
/* Every FAILED line adds one here, both from check and from the print handler; main exits with 1
   when it is not zero. */
static int failures;

/* Registered with a NULL context in main, so context is ignored; each line the library prints
   arrives here with its length. */
static void capture_line(void* context, const char* line, size_t length) {
  (void)context;
  /* The line must be terminated exactly at length: a NUL inside it, or a length that excludes part
     of it, makes strlen differ and counts as a failure. */
  if (strlen(line) != length) {
    printf("FAILED: a printed line's length (%zu) is not its terminated length\n", length);
    failures++;
  }
  /* Echoed before storing, so the runner's output shows every line, including those past
     MAX_LINES. */
  printf("[pulsegram] %s\n", line);
  fflush(stdout);
  pthread_mutex_lock(&lines_mutex);
  if (line_count < MAX_LINES) {
    /* Passing the line as an argument to "%s" keeps any '%' in it from being read as a format;
       longer lines are cut at MAX_LINE_LENGTH - 1 bytes. */
    snprintf(lines[line_count], MAX_LINE_LENGTH, "%s", line);
    line_count++;
  }
  pthread_mutex_unlock(&lines_mutex);
}

/* Counts exact, whole-line matches among everything stored so far; expect_line compares counts
   from before and after a call, so earlier copies of the same line do not matter. */
static size_t count_lines(const char* line) {
  size_t count = 0;
  size_t i;
  pthread_mutex_lock(&lines_mutex);
  for (i = 0; i < line_count; i++) count += strcmp(lines[i], line) == 0 ? 1 : 0;
  pthread_mutex_unlock(&lines_mutex);
  return count;
}

/* Flushing after each result keeps its output in order with the handler's echoed lines, which may
   come from other threads. */
static void check(int condition, const char* what) {
  if (condition) {
    printf("ok: %s\n", what);
  } else {
    printf("FAILED: %s\n", what);
    failures++;
  }
  fflush(stdout);
}

/* Runs `call` and checks that it printed `line` exactly once more. */
static void expect_line(const char* what, void (*call)(void), const char* line) {
  /* The count is taken before the call and read again as soon as it returns, so the library must
     hand the line to the handler before the call returns, or the check fails. */
  size_t before = count_lines(line);
  /* A description longer than the buffer is cut by snprintf; only the printed label is affected,
     not the comparison. */
  char description[MAX_LINE_LENGTH];
  call();
  snprintf(description, sizeof description, "%s prints \"%s\"", what, line);
  check(count_lines(line) == before + 1, description);
}

/* ---------------------------------------------------------------------------------------------
 * The lines of the refusals. */

#define EVENT_REFUSED "Invalid Event Attribute Value Type Execption"
/* These texts are compared with strcmp, so they must match the library's lines byte for byte,
   spelling included. */
#define ATTRIBUTE_REFUSED "Invalid User Attribute Value Type Exception"
#define ATTRIBUTE_NOT_FINITE "Invalid Event Attribute Value Execption"
#define CONFIGURE_REFUSED "Could not initialize, please try again."
#define SET_USER_REFUSED "Could not set system user."
#define NOT_CONFIGURED "Call configure before logging events."
#define SHUT_DOWN "Pulsegram is shut down; the call does nothing."

/* A length no buffer can have: -2 passed where a size_t is expected. */
#define BAD_LENGTH ((size_t)-2)

/* A NULL parameter list with a count of 0 is the accepted way to log no parameters; the only
   reason for a refusal here is that configuration has not happened yet. */
static void log_before_configure(void) { pulsegram_log("refused_early", PULSEGRAM_NUL_TERMINATED, NULL, 0); }

/* Run by expect_line after the first shutdown; the call has to print SHUT_DOWN and do nothing
   else. */
static void log_after_shutdown(void) {
  pulsegram_log("refused_after_shutdown", PULSEGRAM_NUL_TERMINATED, NULL, 0);
}

/* Each of these refusals passes a valid rest of the call, so the named argument is the only thing
   that can cause the refusal. */
static void log_null_name(void) { pulsegram_log(NULL, PULSEGRAM_NUL_TERMINATED, NULL, 0); }
/* A length does not make a NULL name readable; the call must be refused rather than read 5 bytes
   from NULL. */
static void log_null_name_with_length(void) { pulsegram_log(NULL, 5, NULL, 0); }
static void log_bad_name_length(void) { pulsegram_log("refused_length", BAD_LENGTH, NULL, 0); }
/* A count of 2 with no array to read has to be refused, not read through NULL. */
static void log_null_parameters_with_count(void) {
  pulsegram_log("refused_parameters", PULSEGRAM_NUL_TERMINATED, NULL, 2);
}

/* A valid "fine" entry goes first and the entry under test second, so the whole event must be
   refused because of its second entry alone. */
static void log_one(pulsegram_parameter parameter) {
  pulsegram_parameter parameters[2];
  parameters[0] = pulsegram_parameter_of("fine", pulsegram_integer_value(1));
  parameters[1] = parameter;
  pulsegram_log("refused_parameter", PULSEGRAM_NUL_TERMINATED, parameters, 2);
}

static void log_unknown_type(void) {
  /* A real integer value whose type tag is then set to 99, which the table expects the library not
     to know. */
  pulsegram_value value = pulsegram_integer_value(1);
  value.type = 99;
  log_one(pulsegram_parameter_of("unknown", value));
}

static void log_zeroed_value(void) {
  pulsegram_parameter parameter;
  /* memset leaves every field of the parameter zero; only the key is filled in afterwards, so the
     refusal can only come from the all-zero value. */
  memset(&parameter, 0, sizeof parameter);
  parameter.key = pulsegram_text_of("zeroed", PULSEGRAM_NUL_TERMINATED);
  log_one(parameter);
}

static void log_null_key(void) {
  pulsegram_parameter parameter = pulsegram_parameter_of("x", pulsegram_integer_value(1));
  /* The value stays a valid integer; only the key's text pointer is NULL. */
  parameter.key = pulsegram_text_of(NULL, PULSEGRAM_NUL_TERMINATED);
  log_one(parameter);
}

static void log_null_text_with_length(void) {
  log_one(pulsegram_parameter_of("text", pulsegram_text_value(NULL, 3)));
}

static void log_bad_text_length(void) {
  log_one(pulsegram_parameter_of("text", pulsegram_text_value("abc", BAD_LENGTH)));
}

/* A dictionary built from a valid inner entry is still refused as an event parameter, while push
   below sends a nested dictionary inside a notification. */
static void log_dictionary(void) {
  pulsegram_parameter inner = pulsegram_parameter_of("a", pulsegram_integer_value(1));
  log_one(pulsegram_parameter_of("nested", pulsegram_dictionary_value(&inner, 1)));
}

static void log_nan(void) { log_one(pulsegram_parameter_of("nan", pulsegram_double_value(NAN))); }

/* The date is given in milliseconds, the same unit as the 2022 date in log_every_type, and lies
   just past the last year the table's label allows. */
static void log_date_after_9999(void) {
  /* 10000-01-01T00:00:00Z */
  log_one(pulsegram_parameter_of("late", pulsegram_date_value(INT64_C(253402300800000))));
}

/* A NULL value pointer, as opposed to a value of an unknown type, has to be refused with the same
   attribute line. */
static void set_attribute_null_value(void) {
  pulsegram_set_user_attribute("refused_null", PULSEGRAM_NUL_TERMINATED, NULL);
}

static void set_attribute_null_key(void) {
  pulsegram_value value = pulsegram_integer_value(1);
  pulsegram_set_user_attribute(NULL, PULSEGRAM_NUL_TERMINATED, &value);
}

/* A valid integer with its type tag set to -1, a tag the table expects to be unknown. */
static void set_attribute_unknown_type(void) {
  pulsegram_value value = pulsegram_integer_value(1);
  value.type = -1;
  pulsegram_set_user_attribute("refused_type", PULSEGRAM_NUL_TERMINATED, &value);
}

/* An empty dictionary (NULL entries, count 0) is refused as an attribute value because it is a
   dictionary, not because of its entries. */
static void set_attribute_dictionary(void) {
  pulsegram_value value = pulsegram_dictionary_value(NULL, 0);
  pulsegram_set_user_attribute("refused_dictionary", PULSEGRAM_NUL_TERMINATED, &value);
}

/* Unlike the other attribute refusals, this one is expected to print ATTRIBUTE_NOT_FINITE, the
   line of the C++ call the value reaches. */
static void set_attribute_infinite(void) {
  pulsegram_value value = pulsegram_double_value(INFINITY);
  pulsegram_set_user_attribute("refused_infinite", PULSEGRAM_NUL_TERMINATED, &value);
}

static void set_well_known_zero(void) {
  pulsegram_value value = pulsegram_text_value("refused_zero", PULSEGRAM_NUL_TERMINATED);
  pulsegram_set_well_known_user_attribute(0, &value);
}

/* Uses one past PULSEGRAM_USER_ATTRIBUTE_LANGUAGE as a field that does not exist, as the table's
   label says. */
static void set_well_known_unknown(void) {
  pulsegram_value value = pulsegram_text_value("refused_unknown", PULSEGRAM_NUL_TERMINATED);
  pulsegram_set_well_known_user_attribute(PULSEGRAM_USER_ATTRIBUTE_LANGUAGE + 1, &value);
}

static void configure_null_app(void) { pulsegram_configure(NULL, PULSEGRAM_NUL_TERMINATED); }
static void configure_bad_organization_length(void) {
  /* Only the organization id's length is bad; the app id is the same one main configures with, so
     the refusal comes from the length alone. */
  pulsegram_configure_with_ids("c-app", PULSEGRAM_NUL_TERMINATED, "dev-c", BAD_LENGTH, NULL, 0, NULL, 0);
}
/* A NULL user id with length 0 is refused here, whereas the configure call in main accepts NULL
   with 0 for the ids it leaves out. */
static void set_user_null(void) { pulsegram_set_user_id(NULL, 0); }
static void set_user_null_with_length(void) { pulsegram_set_user_id(NULL, 4); }
static void set_user_bad_customer_length(void) {
  pulsegram_set_user_id_with_customer_account_id("refused_user", PULSEGRAM_NUL_TERMINATED, "c", BAD_LENGTH);
}

/* A NULL token with length 4 must be refused; push sends a real 5-byte token. */
static void token_null_with_length(void) { pulsegram_did_register_for_remote_notifications(NULL, 4); }
static void failure_null_domain(void) {
  /* A NULL domain is refused, while push sends a NULL description with length 0 and expects that
     to be taken. */
  pulsegram_did_fail_to_register_for_remote_notifications(NULL, PULSEGRAM_NUL_TERMINATED, 3, NULL, 0);
}
static void failure_bad_description_length(void) {
  pulsegram_did_fail_to_register_for_remote_notifications("d", PULSEGRAM_NUL_TERMINATED, 3, "x", BAD_LENGTH);
}
/* The third argument is 0 in every refused notification and 1 in push. */
static void notification_null_with_count(void) { pulsegram_handle_remote_notification(NULL, 1, 0); }

/* entries[1] points back at entries itself, so following the nesting never reaches an end; the
   library must give up with its not-valid line rather than recurse. */
static void notification_cycle(void) {
  /* A dictionary that holds itself: endless unless the library bounds it. */
  pulsegram_parameter entries[2];
  entries[0] = pulsegram_parameter_of("notificationId",
                                      pulsegram_text_value("refused_cycle", PULSEGRAM_NUL_TERMINATED));
  entries[1] = pulsegram_parameter_of("self", pulsegram_dictionary_value(entries, 2));
  pulsegram_handle_remote_notification(entries, 2, 0);
}

static void notification_unknown_type(void) {
  pulsegram_parameter entries[2];
  entries[0] = pulsegram_parameter_of("notificationId",
                                      pulsegram_text_value("refused_type", PULSEGRAM_NUL_TERMINATED));
  entries[1] = pulsegram_parameter_of("odd", pulsegram_integer_value(1));
  /* The notification is refused as a whole because of this one entry, although notificationId is
     valid. */
  entries[1].value.type = 7;
  pulsegram_handle_remote_notification(entries, 2, 0);
}

static void data_directory_null(void) { pulsegram_set_data_directory(NULL, PULSEGRAM_NUL_TERMINATED); }
static void certificate_file_bad_length(void) { pulsegram_set_certificate_authority_file("x", BAD_LENGTH); }

/* A date is refused inside bundle info, while set_up_host's text, integer and double entries are
   taken. */
static void bundle_info_date(void) {
  pulsegram_parameter entry = pulsegram_parameter_of("CFBundleVersion", pulsegram_date_value(0));
  pulsegram_set_bundle_info(&entry, 1);
}

static void bundle_info_null_with_count(void) { pulsegram_set_bundle_info(NULL, 3); }

/* The refusal functions return void so that they fit struct refusal, so the base URL calls leave
   their result here for check_refusals to inspect. */
static int base_urls_result;
static void base_urls_null(void) { base_urls_result = pulsegram_set_base_urls(NULL); }
/* Three of the four URLs are valid loopback addresses; one NULL development URL must still make
   the whole call return 0. */
static void base_urls_null_member(void) {
  pulsegram_base_urls urls;
  urls.production = pulsegram_text_of("http://127.0.0.1:9/", PULSEGRAM_NUL_TERMINATED);
  urls.alternate_production = urls.production;
  urls.development = pulsegram_text_of(NULL, 0);
  urls.staging = urls.production;
  base_urls_result = pulsegram_set_base_urls(&urls);
}

static void observer_null(void) { pulsegram_add_trigger_action_observer(NULL, NULL); }

/* Written by user_context_unknown_field and checked to be NULL after the table has run. */
static char* copied;
static void user_context_unknown_field(void) { copied = pulsegram_user_context_copy(0, NULL); }

/* One malformed call: a label for the output, the call to run, and the one line it must print
   exactly once more. */
struct refusal {
  const char* what;
  void (*call)(void);
  const char* line;
};

/* Run in this order by check_refusals after configuration and the user change, so each refusal is
   tested against a configured library. */
static const struct refusal refusals[] = {
    {"log with a NULL name", log_null_name, EVENT_REFUSED},
    {"log with a NULL name and a length", log_null_name_with_length, EVENT_REFUSED},
    {"log with a name of a bad length", log_bad_name_length, EVENT_REFUSED},
    {"log with NULL parameters and a count", log_null_parameters_with_count, EVENT_REFUSED},
    {"log with an unknown value type", log_unknown_type, EVENT_REFUSED},
    {"log with a zeroed value", log_zeroed_value, EVENT_REFUSED},
    {"log with a NULL key", log_null_key, EVENT_REFUSED},
    {"log with a NULL text of a length", log_null_text_with_length, EVENT_REFUSED},
    {"log with a text of a bad length", log_bad_text_length, EVENT_REFUSED},
    {"log with a dictionary", log_dictionary, EVENT_REFUSED},
    {"log with NaN", log_nan, EVENT_REFUSED},
    {"log with a date after 9999", log_date_after_9999, EVENT_REFUSED},
    {"an attribute with a NULL value", set_attribute_null_value, ATTRIBUTE_REFUSED},
    {"an attribute with a NULL key", set_attribute_null_key, ATTRIBUTE_REFUSED},
    {"an attribute of an unknown type", set_attribute_unknown_type, ATTRIBUTE_REFUSED},
    {"an attribute holding a dictionary", set_attribute_dictionary, ATTRIBUTE_REFUSED},
    {"a well-known attribute 0", set_well_known_zero, ATTRIBUTE_REFUSED},
    {"a well-known attribute past the last", set_well_known_unknown, ATTRIBUTE_REFUSED},
    /* The C++ call's own line for a number that is not finite. */
    {"an infinite attribute", set_attribute_infinite, ATTRIBUTE_NOT_FINITE},
    {"configure with a NULL app id", configure_null_app, CONFIGURE_REFUSED},
    {"configure with an organization id of a bad length", configure_bad_organization_length,
     CONFIGURE_REFUSED},
    {"a NULL user id", set_user_null, SET_USER_REFUSED},
    {"a NULL user id with a length", set_user_null_with_length, SET_USER_REFUSED},
    {"a customer account id of a bad length", set_user_bad_customer_length, SET_USER_REFUSED},
    /* Calls whose C++ counterpart refuses nothing: a line naming the function and the argument. */
    {"a NULL token with a length", token_null_with_length,
     "pulsegram_did_register_for_remote_notifications: token is not valid."},
    {"a registration failure without a domain", failure_null_domain,
     "pulsegram_did_fail_to_register_for_remote_notifications: domain is not valid."},
    {"a registration failure's description of a bad length", failure_bad_description_length,
     "pulsegram_did_fail_to_register_for_remote_notifications: description is not valid."},
    {"a NULL notification with a count", notification_null_with_count,
     "pulsegram_handle_remote_notification: user_info is not valid."},
    {"a notification holding itself", notification_cycle,
     "pulsegram_handle_remote_notification: user_info is not valid."},
    {"a notification with an unknown value type", notification_unknown_type,
     "pulsegram_handle_remote_notification: user_info is not valid."},
    {"a NULL data directory", data_directory_null, "pulsegram_set_data_directory: path is not valid."},
    {"a certificate file of a bad length", certificate_file_bad_length,
     "pulsegram_set_certificate_authority_file: path is not valid."},
    {"bundle info holding a date", bundle_info_date, "pulsegram_set_bundle_info: entries is not valid."},
    {"NULL bundle info with a count", bundle_info_null_with_count,
     "pulsegram_set_bundle_info: entries is not valid."},
    {"a NULL trigger action observer", observer_null,
     "pulsegram_add_trigger_action_observer: observer is not valid."},
    {"user context field 0", user_context_unknown_field, "pulsegram_user_context_copy: field is not valid."},
};

/* Runs every table entry through expect_line, then the cases whose return values also have to be
   checked. */
static void check_refusals(void) {
  size_t i;
  for (i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
    expect_line(refusals[i].what, refusals[i].call, refusals[i].line);
  }
  /* Field 0 must be refused and return NULL; the line alone would not show whether anything was
     allocated. */
  check(copied == NULL, "an unknown user context field copies nothing");

  /* The base URL cases are outside the table because their return value has to be 0 as well as the
     line being printed. */
  expect_line("NULL base URLs", base_urls_null, "pulsegram_set_base_urls: urls is not valid.");
  check(base_urls_result == 0, "NULL base URLs are refused");
  expect_line("base URLs with a NULL one", base_urls_null_member,
              "pulsegram_set_base_urls: urls is not valid.");
  check(base_urls_result == 0, "base URLs with a NULL one are refused");
}

/* ---------------------------------------------------------------------------------------------
 * The road. */

static void log_while_denied(void) {
  /* Its name begins "refused_" because nothing logged during the denial may reach the collector. */
  pulsegram_log("refused_while_denied", PULSEGRAM_NUL_TERMINATED, NULL, 0);
}

/* Consent: granted unless required; a denial refuses what follows, a grant lets it in again. */
static void consent(void) {
  /* Run after flush and before shutdown; the first check holds only because consent is not
     required in this configuration. */
  check(pulsegram_consent_state() == PULSEGRAM_CONSENT_GRANTED, "consent is granted when not required");
  check(pulsegram_deny_consent() == 1, "a denial is stored and what was kept is deleted");
  check(pulsegram_consent_state() == PULSEGRAM_CONSENT_DENIED, "consent is denied");
  /* A log during denial must print the consent line, which shows the denial is in force and not
     only stored. */
  expect_line("log while denied", log_while_denied, "Consent is denied: events are not kept.");
  /* Granting again lets later events in, so shutdown still has a working library to flush. */
  check(pulsegram_grant_consent() == 1, "a grant is stored");
  check(pulsegram_consent_state() == PULSEGRAM_CONSENT_GRANTED, "consent is granted again");
}

/* Whether the user context's `field` holds `expected`; the copy is freed as the header says. */
static int context_holds(int32_t field, const char* expected) {
  /* Filled by the call with the copy's length; compared with strlen(expected) so that a mismatch
     in length fails even when the prefixes agree. */
  size_t length = 0;
  char* copy = pulsegram_user_context_copy(field, &length);
  /* copy != NULL is tested first, so an absent field is read as not holding the value and never
     reaches strcmp. */
  int equal = copy != NULL && length == strlen(expected) && strcmp(copy, expected) == 0;
  /* The copy is freed on every path before the result is returned, whether or not it matched. */
  pulsegram_string_free(copy);
  return equal;
}

/* Must run before configure: the data directory, bundle info, base URLs, storage limit and
   certificate file are set first, and main calls it before configuring. */
static void set_up_host(const char* data_directory, const char* base_url) {
  pulsegram_parameter bundle[5];
  pulsegram_base_urls urls;
  pulsegram_base_urls remote;

  /* Passes the length from strlen instead of PULSEGRAM_NUL_TERMINATED, so this path of the length
     handling is exercised too. */
  pulsegram_set_data_directory(data_directory, strlen(data_directory));
  bundle[0] = pulsegram_parameter_of("CFBundleIdentifier",
                                     pulsegram_text_value("io.pulsegram.chost", PULSEGRAM_NUL_TERMINATED));
  bundle[1] = pulsegram_parameter_of("CFBundleShortVersionString",
                                     pulsegram_text_value("2.5.0", PULSEGRAM_NUL_TERMINATED));
  bundle[2] = pulsegram_parameter_of("CFBundleVersion", pulsegram_integer_value(42));
  bundle[3] =
      pulsegram_parameter_of("CFBundleName", pulsegram_text_value("C Host", PULSEGRAM_NUL_TERMINATED));
  bundle[4] = pulsegram_parameter_of("Ratio", pulsegram_double_value(0.5));
  /* All five entries are text, integer or double, the kinds bundle info takes; compare
     bundle_info_date, which is refused. */
  pulsegram_set_bundle_info(bundle, 5);

  /* The same collector URL goes to all four environments, so whichever one the library picks, the
     requests reach the collector. */
  urls.production = pulsegram_text_of(base_url, strlen(base_url));
  urls.alternate_production = urls.production;
  urls.development = urls.production;
  urls.staging = urls.production;
  /* Returns 1 when all four URLs are taken. */
  check(pulsegram_set_base_urls(&urls) == 1, "the collector's base URLs are taken");
  /* Plain http is for loopback only: refused, and the collector's stay. */
  remote = urls;
  /* Only the development URL is changed to plain http on a host that is not loopback; the call
     must return 0 and leave all four collector URLs in place. */
  remote.development = pulsegram_text_of("http://example.com/sdk/v4/", PULSEGRAM_NUL_TERMINATED);
  check(pulsegram_set_base_urls(&remote) == 0, "a plain http base URL beyond loopback is refused");
  /* 50 * 1024 * 1024 = 52428800 bytes. */
  pulsegram_set_storage_limit(UINT64_C(50) * 1024 * 1024);
  /* A NULL path with length 0 is passed as an ordinary call, unlike the refused bad-length case;
     no line is checked for it. */
  pulsegram_set_certificate_authority_file(NULL, 0);
}

static void log_every_type(void) {
  /* Static, so the slice below points at storage that outlives the call; length 4 takes "Work" and
     leaves out the rest of the array. */
  static const char workshop[] = "Workshop";
  pulsegram_parameter parameters[8];
  pulsegram_parameter empty[1];
  pulsegram_parameter repaired[1];

  /* A slice of a longer buffer, with no terminator of its own. */
  parameters[0] = pulsegram_parameter_of("folder", pulsegram_text_value(workshop, 4));
  /* A terminated text holding multi-byte sequences, sent through as an ordinary value. */
  parameters[1] =
      pulsegram_parameter_of("title", pulsegram_text_value("Notes \xE2\x9C\x93", PULSEGRAM_NUL_TERMINATED));
  /* 1234567890123 is above 2147483647, so it only fits as a 64-bit integer. */
  parameters[2] = pulsegram_parameter_of("words", pulsegram_integer_value(INT64_C(1234567890123)));
  parameters[3] = pulsegram_parameter_of("delta", pulsegram_integer_value(-7));
  parameters[4] = pulsegram_parameter_of("price", pulsegram_double_value(9.75));
  /* Booleans are given as 1 and 0, just as the library's C interface takes them. */
  parameters[5] = pulsegram_parameter_of("shared", pulsegram_boolean_value(1));
  parameters[6] = pulsegram_parameter_of("archived", pulsegram_boolean_value(0));
  /* 2022-01-31T12:30:15.250Z */
  parameters[7] = pulsegram_parameter_of("due", pulsegram_date_value(INT64_C(1643632215250)));
  /* The key too is a slice: "archived" of "archivedXYZ". */
  parameters[6].key = pulsegram_text_of("archivedXYZ", 8);
  /* The count is 8, so every entry, including the sliced key, is read. */
  pulsegram_log("c_every_type", PULSEGRAM_NUL_TERMINATED, parameters, 8);

  /* Length 15 takes "c_no_parameters" from the 24-character literal; "_and_more" lies outside the
     name and must not be sent. */
  pulsegram_log("c_no_parameters_and_more", 15, NULL, 0);
  /* A non-NULL array with count 0 is logged as an event with no parameters; only NULL with a
     nonzero count is refused. */
  pulsegram_log("c_empty_list", PULSEGRAM_NUL_TERMINATED, empty, 0);

  /* Ill-formed UTF-8 is repaired as the C++ interface repairs it, not refused. */
  repaired[0] = pulsegram_parameter_of("bad\xC3", pulsegram_text_value("\xFFok", PULSEGRAM_NUL_TERMINATED));
  /* The event name ends in an incomplete sequence as well, so name, key and value are all repaired
     in the same call. */
  pulsegram_log("c_repaired_\xE2\x82", PULSEGRAM_NUL_TERMINATED, repaired, 1);
}

/* Five custom attributes of the five accepted kinds, then one well-known attribute set through its
   own call. */
static void set_attributes(void) {
  pulsegram_value value;
  value = pulsegram_integer_value(3);
  pulsegram_set_user_attribute("seats", PULSEGRAM_NUL_TERMINATED, &value);
  /* Length 4 takes "gold" from "gold plan". */
  value = pulsegram_text_value("gold plan", 4);
  pulsegram_set_user_attribute("plan", PULSEGRAM_NUL_TERMINATED, &value);
  value = pulsegram_boolean_value(1);
  pulsegram_set_user_attribute("trial", PULSEGRAM_NUL_TERMINATED, &value);
  value = pulsegram_double_value(4.5);
  pulsegram_set_user_attribute("score", PULSEGRAM_NUL_TERMINATED, &value);
  /* The same millisecond date as the event's "due" parameter. */
  value = pulsegram_date_value(INT64_C(1643632215250));
  pulsegram_set_user_attribute("renewal", PULSEGRAM_NUL_TERMINATED, &value);
  value = pulsegram_text_value("ada@example.com", PULSEGRAM_NUL_TERMINATED);
  pulsegram_set_well_known_user_attribute(PULSEGRAM_USER_ATTRIBUTE_EMAIL_ID, &value);
}

static void push(void) {
  /* Passed with sizeof token, so all 5 bytes are sent. */
  static const uint8_t token[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  pulsegram_parameter aps[1];
  pulsegram_parameter notification[3];

  pulsegram_did_register_for_remote_notifications(token, sizeof token);
  /* A NULL description with length 0 is taken as no description; failure_bad_description_length
     shows the refused form. */
  pulsegram_did_fail_to_register_for_remote_notifications("io.pulsegram.chost", PULSEGRAM_NUL_TERMINATED,
                                                          3010, NULL, 0);
  aps[0] = pulsegram_parameter_of("alert", pulsegram_text_value("Shipped", PULSEGRAM_NUL_TERMINATED));
  /* Unlike event parameters, a notification may hold a dictionary. */
  notification[0] = pulsegram_parameter_of("aps", pulsegram_dictionary_value(aps, 1));
  notification[1] =
      pulsegram_parameter_of("notificationId", pulsegram_text_value("n-c-17", PULSEGRAM_NUL_TERMINATED));
  notification[2] = pulsegram_parameter_of("badge", pulsegram_integer_value(2));
  pulsegram_handle_remote_notification(notification, 3, 1);
  pulsegram_request_user_notifications_permission();
}

/* The order matters: the handler is set first so every line is captured, host facts come before
   configure, the refusals come after the user change, and shutdown comes last. */
int main(int argc, char** argv) {
  /* Exits with 2 for wrong usage, distinct from 1 for failed checks. */
  if (argc != 3) {
    fprintf(stderr, "usage: pulsegram_c_host <data directory> <base URL>\n");
    return 2;
  }
  pulsegram_set_print_handler(capture_line, NULL);
  /* The version text and number are checked first, before anything else can print. */
  check(strcmp(pulsegram_version_string(), "1.0") == 0, "the version text is 1.0");
  check(pulsegram_version_number() == 1.0, "the version number is 1.0");

  set_up_host(argv[1], argv[2]);
  /* A log before configuration has to be refused with NOT_CONFIGURED and must not create a user
     context. */
  expect_line("log before configure", log_before_configure, NOT_CONFIGURED);
  check(pulsegram_user_context_is_initialized() == 0, "no user before configuration");

  /* "dev-c" with an explicit 5 is its full length; the two remaining ids are NULL, one with length
     0 and one with PULSEGRAM_NUL_TERMINATED, and configure must still succeed for the context
     checks below. */
  pulsegram_configure_with_ids("c-app", PULSEGRAM_NUL_TERMINATED, "dev-c", 5, NULL, 0, NULL,
                               PULSEGRAM_NUL_TERMINATED);
  check(pulsegram_user_context_is_initialized() == 1, "a user after configuration");
  check(context_holds(PULSEGRAM_USER_CONTEXT_APP_ID, "c-app"), "the app id is c-app");
  check(context_holds(PULSEGRAM_USER_CONTEXT_ORGANIZATION_ID, "dev-c"), "the organization id is dev-c");
  /* The first user after configuration is a guest; the same field becomes "AUTH" after
     set_user_id_with_customer_account_id. */
  check(context_holds(PULSEGRAM_USER_CONTEXT_LOGIN_MECHANISM, "GUEST"), "the first user is a guest");
  /* An absent field returns NULL, and a NULL length pointer is accepted when the length is not
     wanted. */
  check(pulsegram_user_context_copy(PULSEGRAM_USER_CONTEXT_CUSTOMER_ACCOUNT_ID, NULL) == NULL,
        "no customer account id");

  /* The events, attributes and push calls below happen between these two calls. */
  pulsegram_application_did_become_active();
  log_every_type();
  set_attributes();
  /* Length 6 is the whole of "acct-9", so the account id is taken in full. */
  pulsegram_set_user_id_with_customer_account_id("c-user-42", PULSEGRAM_NUL_TERMINATED, "acct-9", 6);
  check(context_holds(PULSEGRAM_USER_CONTEXT_USER_ID, "c-user-42"), "the user id is c-user-42");
  check(context_holds(PULSEGRAM_USER_CONTEXT_LOGIN_MECHANISM, "AUTH"), "the user is signed in");
  check(context_holds(PULSEGRAM_USER_CONTEXT_CUSTOMER_ACCOUNT_ID, "acct-9"),
        "the customer account id is acct-9");
  /* Logged after the user change, so the collector can see an event sent under the new user. */
  pulsegram_log("c_after_user_change", PULSEGRAM_NUL_TERMINATED, NULL, 0);
  push();
  pulsegram_application_will_resign_active();

  /* The refusals run while the library is configured and before flush, so anything a refused call
     wrongly kept would be delivered by the flush and seen by the runner. */
  check_refusals();

  /* A generous timeout; 1 means everything queued so far was delivered. */
  check(pulsegram_flush(60000) == 1, "flush delivers everything");
  consent();
  /* Shutdown must deliver what the consent check allowed back in and then stop the library. */
  check(pulsegram_shutdown(10000) == 1, "shutdown delivers everything and stops");
  expect_line("log after shutdown", log_after_shutdown, SHUT_DOWN);
  /* Only the first shutdown returns 1; a second one, and a flush after it, return 0. */
  check(pulsegram_shutdown(0) == 0, "a second shutdown is refused");
  check(pulsegram_flush(0) == 0, "flush after shutdown is refused");
  /* The handler is cleared before the summary, so no line can arrive after the result is printed. */
  pulsegram_set_print_handler(NULL, NULL);

  printf("%s\n", failures == 0 ? "all checks held" : "some checks failed");
  /* The exit status is the only result the runner reads from the checks made here. */
  return failures == 0 ? 0 : 1;
}
