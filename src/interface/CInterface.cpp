// The C interface (include/pulsegram/pulsegram_c.h): each function reads its arguments
// (CArguments.h), refuses malformed ones with the line its C++ counterpart prints when it refuses
// something (or, for calls whose C++ counterpart refuses nothing, a line naming the function and
// the argument), and calls the C++ interface, which prints the rest of the lines itself. No
// exception leaves a function here.

#include <pulsegram/pulsegram_c.h>

#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <pulsegram/UserContext.h>
#include <pulsegram/Version.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interface/CArguments.h"
#include "interface/CCallbacks.h"
#include "platform/Print.h"
#include "support/ReportingIdentity.h"

namespace pulsegram::cinterface {
namespace {

// What a host's executor is handed as a pulsegram_task, which stays incomplete (opaque) for the
// host and in the ABI alike.
struct MainWork {
  std::function<void()> work;
};

pulsegram_task* asTask(MainWork* work) { return reinterpret_cast<pulsegram_task*>(work); }
MainWork* asWork(pulsegram_task* task) { return reinterpret_cast<MainWork*>(task); }

// The lines of the C++ calls (src/interface/Pulsegram.cpp, src/triggers/EventReporter.cpp).
constexpr std::string_view kConfigureRefused = "Could not initialize, please try again.";
constexpr std::string_view kSetUserRefused = "Could not set system user.";
constexpr std::string_view kResetUserRefused = "Could not reset system user.";
constexpr std::string_view kAttributeRefused = "Invalid User Attribute Value Type Exception";
constexpr std::string_view kEventRefused = "Invalid Event Attribute Value Type Execption";

// The longest wait `flush` and `shutdown` take: far beyond any real one, and far from the
// steady clock's overflow (a deadline of now plus INT64_MAX milliseconds would wrap).
constexpr std::int64_t kLongestTimeoutMs = std::int64_t{1} << 40;  // about 35 years

// Prints `line`; a print that fails (no memory for the handler's copy) is given up, since there
// is nowhere else to say it.
void refuse(std::string_view line) noexcept {
  try {
    platform::print(line);
  } catch (...) {
    // Nothing to do: the line is lost, the call already did nothing.
  }
}

// The line of a call whose C++ counterpart refuses nothing: "<function>: <argument> is not valid."
void refuseArgument(std::string_view function, std::string_view argument) noexcept {
  try {
    platform::print(std::string(function) + ": " + std::string(argument) + " is not valid.");
  } catch (...) {
    refuse(function);  // no memory for the line: at least the function's name
  }
}

// "<function>: the call is not valid." when a call fails as a whole (no memory to copy its
// arguments into) and its C++ counterpart has no line of its own.
void failed(std::string_view function) noexcept { refuseArgument(function, "the call"); }

// Runs `body`, turning any exception (std::bad_alloc while copying arguments) into `line`.
template <class Body>
void guarded(std::string_view line, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    refuse(line);
  }
}

// Runs `body` of the C function `function`, whose C++ counterpart has no line: an exception
// prints the function's own line.
template <class Body>
void guardedCall(std::string_view function, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    failed(function);
  }
}

// As guardedCall, for a function that answers yes (1) or no (0); no after an exception.
template <class Body>
int guardedFlag(std::string_view function, Body&& body) noexcept {
  try {
    return body() ? 1 : 0;
  } catch (...) {
    failed(function);
    return 0;
  }
}

std::chrono::milliseconds timeout(std::int64_t milliseconds) {
  return std::chrono::milliseconds(std::clamp<std::int64_t>(milliseconds, 0, kLongestTimeoutMs));
}

CallbackRegistry<pulsegram_print_handler>& printHandlers() {
  static auto* registry = new CallbackRegistry<pulsegram_print_handler>;
  return *registry;
}

CallbackRegistry<pulsegram_executor>& executors() {
  static auto* registry = new CallbackRegistry<pulsegram_executor>;
  return *registry;
}

CallbackRegistry<pulsegram_trigger_action_observer>& triggerObservers() {
  static auto* registry = new CallbackRegistry<pulsegram_trigger_action_observer>;
  return *registry;
}

// The library's line handed to the host's C handler, NUL-terminated.
void printThroughHost(std::string_view line) {
  const std::string terminated(line);
  if (printHandlers().callEach(terminated.c_str(), terminated.size()) == 0) {
    // Between the handler's removal and the default's return: the default's way.
    std::fwrite(terminated.data(), 1, terminated.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// The library's main-thread work handed to the host's C executor, which now owns the task.
void executeThroughHost(std::function<void()> work) {
  std::unique_ptr<MainWork> task;
  try {
    task = std::make_unique<MainWork>();
  } catch (...) {
    work();  // no memory to hand it over: it runs here rather than never
    return;
  }
  task->work = std::move(work);
  if (executors().callEach(asTask(task.get())) > 0) {
    (void)task.release();  // the host's now: it runs or discards it through the header's functions
    return;
  }
  // Between the executor's removal and the library's own thread's return: run it here.
  task->work();
}

// Every C observer hears of an action through one C++ observer, registered once per process
// (C++ observers stay for its life).
void observeTriggerActionsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    host::addTriggerActionObserver([](const host::TriggerAction& action) {
      const auto fields = textParameters(action);
      (void)triggerObservers().callEach(fields.data(), fields.size());  // none left: nobody to tell
    });
  });
}

std::shared_ptr<PulsegramProtocol> entry() { return Pulsegram::shared(); }

}  // namespace
}  // namespace pulsegram::cinterface

using namespace pulsegram;
using namespace pulsegram::cinterface;

extern "C" {

const char* pulsegram_version_string(void) {
  static const std::string* text = [] {
    try {
      return new std::string(versionString());
    } catch (...) {
      return static_cast<std::string*>(nullptr);
    }
  }();
  return text != nullptr ? text->c_str() : "";
}

double pulsegram_version_number(void) { return versionNumber(); }

void pulsegram_application_did_become_active(void) {
  guardedCall("pulsegram_application_did_become_active", [] { host::applicationDidBecomeActive(); });
}

void pulsegram_application_will_resign_active(void) {
  guardedCall("pulsegram_application_will_resign_active", [] { host::applicationWillResignActive(); });
}

void pulsegram_set_data_directory(const char* path, size_t length) {
  constexpr std::string_view kFunction = "pulsegram_set_data_directory";
  const auto directory = readText(path, length).required();
  if (!directory) return refuseArgument(kFunction, "path");
  try {
    host::setDataDirectory(std::filesystem::path(std::string(*directory)));
  } catch (...) {
    failed(kFunction);
  }
}

void pulsegram_set_bundle_info(const pulsegram_parameter* entries, size_t count) {
  constexpr std::string_view kFunction = "pulsegram_set_bundle_info";
  try {
    const auto info = readBundleInfo(entries, count);
    if (!info) return refuseArgument(kFunction, "entries");
    host::setBundleInfo(*info);
  } catch (...) {
    failed(kFunction);
  }
}

int pulsegram_set_base_urls(const pulsegram_base_urls* urls) {
  constexpr std::string_view kFunction = "pulsegram_set_base_urls";
  if (urls == nullptr) {
    refuseArgument(kFunction, "urls");
    return 0;
  }
  const auto production = readText(urls->production).required();
  const auto alternateProduction = readText(urls->alternate_production).required();
  const auto development = readText(urls->development).required();
  const auto staging = readText(urls->staging).required();
  if (!production || !alternateProduction || !development || !staging) {
    refuseArgument(kFunction, "urls");
    return 0;
  }
  try {
    return host::setBaseURLs({std::string(*production), std::string(*alternateProduction),
                              std::string(*development), std::string(*staging)})
               ? 1
               : 0;
  } catch (...) {
    failed(kFunction);
    return 0;
  }
}

void pulsegram_set_certificate_authority_file(const char* path, size_t length) {
  constexpr std::string_view kFunction = "pulsegram_set_certificate_authority_file";
  const auto file = readText(path, length);
  if (!file.valid) return refuseArgument(kFunction, "path");
  try {
    host::setCertificateAuthorityFile(std::filesystem::path(std::string(file.bytes)));
  } catch (...) {
    failed(kFunction);
  }
}

void pulsegram_set_storage_limit(uint64_t bytes) {
  guardedCall("pulsegram_set_storage_limit", [bytes] { host::setStorageLimit(bytes); });
}

void pulsegram_set_print_handler(pulsegram_print_handler handler, void* context) {
  try {
    if (handler == nullptr) {
      host::setPrintHandler({});  // new lines go to standard output; the old handler's calls end below
      printHandlers().clear();
      return;
    }
    printHandlers().replace(handler, context);
    host::setPrintHandler(printThroughHost);
  } catch (...) {
    failed("pulsegram_set_print_handler");
  }
}

void pulsegram_set_main_executor(pulsegram_executor executor, void* context) {
  try {
    if (executor == nullptr) {
      host::setMainExecutor({});
      executors().clear();
      return;
    }
    executors().replace(executor, context);
    host::setMainExecutor(executeThroughHost);
  } catch (...) {
    failed("pulsegram_set_main_executor");
  }
}

void pulsegram_task_run(pulsegram_task* task) {
  const std::unique_ptr<MainWork> owned(asWork(task));
  if (!owned) return;
  try {
    if (owned->work) owned->work();
  } catch (...) {
    failed("pulsegram_task_run");  // the library's own work throws nothing; a host's guard
  }
}

void pulsegram_task_discard(pulsegram_task* task) { delete asWork(task); }

void pulsegram_add_trigger_action_observer(pulsegram_trigger_action_observer observer, void* context) {
  constexpr std::string_view kFunction = "pulsegram_add_trigger_action_observer";
  if (observer == nullptr) return refuseArgument(kFunction, "observer");
  try {
    observeTriggerActionsOnce();
    triggerObservers().add(observer, context);
  } catch (...) {
    failed(kFunction);
  }
}

void pulsegram_remove_trigger_action_observer(pulsegram_trigger_action_observer observer, void* context) {
  try {
    triggerObservers().remove(observer, context);
  } catch (...) {
    failed("pulsegram_remove_trigger_action_observer");
  }
}

void pulsegram_configure(const char* app_id, size_t app_id_length) {
  const auto appId = readText(app_id, app_id_length).required();
  if (!appId) return refuse(kConfigureRefused);
  guarded(kConfigureRefused, [&] { entry()->configure(std::string(*appId)); });
}

void pulsegram_configure_with_ids(const char* app_id, size_t app_id_length, const char* organization_id,
                                  size_t organization_id_length, const char* user_id, size_t user_id_length,
                                  const char* customer_account_id, size_t customer_account_id_length) {
  const auto appId = readText(app_id, app_id_length).required();
  const auto organization = readText(organization_id, organization_id_length);
  const auto user = readText(user_id, user_id_length);
  const auto customer = readText(customer_account_id, customer_account_id_length);
  if (!appId || !organization.valid || !user.valid || !customer.valid) return refuse(kConfigureRefused);
  guarded(kConfigureRefused, [&] {
    const std::string app(*appId);
    const UserId userLabel{user.optional()};
    const CustomerAccountId customerLabel{customer.optional()};
    auto pulsegram = entry();
    // The C++ variant naming exactly the ids given.
    if (organization.present) {
      const OrganizationId organizationLabel{std::string(organization.bytes)};
      if (user.present && customer.present) {
        pulsegram->configure(app, organizationLabel, userLabel, customerLabel);
      } else if (user.present) {
        pulsegram->configure(app, organizationLabel, userLabel);
      } else if (customer.present) {
        pulsegram->configure(app, organizationLabel, customerLabel);
      } else {
        pulsegram->configure(app, organizationLabel);
      }
    } else if (user.present && customer.present) {
      pulsegram->configure(app, userLabel, customerLabel);
    } else if (user.present) {
      pulsegram->configure(app, userLabel);
    } else if (customer.present) {
      pulsegram->configure(app, customerLabel);
    } else {
      pulsegram->configure(app);
    }
  });
}

void pulsegram_set_user_id(const char* user_id, size_t user_id_length) {
  const auto userId = readText(user_id, user_id_length).required();
  if (!userId) return refuse(kSetUserRefused);
  guarded(kSetUserRefused, [&] { entry()->setUserId(std::string(*userId)); });
}

void pulsegram_set_user_id_with_customer_account_id(const char* user_id, size_t user_id_length,
                                                    const char* customer_account_id,
                                                    size_t customer_account_id_length) {
  const auto userId = readText(user_id, user_id_length).required();
  const auto customer = readText(customer_account_id, customer_account_id_length);
  if (!userId || !customer.valid) return refuse(kSetUserRefused);
  guarded(kSetUserRefused,
          [&] { entry()->setUserId(std::string(*userId), CustomerAccountId{customer.optional()}); });
}

void pulsegram_reset_user_id(void) {
  guarded(kResetUserRefused, [] { entry()->resetUserId(); });
}

void pulsegram_set_user_attribute(const char* key, size_t key_length, const pulsegram_value* value) {
  guarded(kAttributeRefused, [&] {
    const auto name = readText(key, key_length).required();
    auto typed = readValue(value, Admit::scalars);
    if (!name || !typed) return refuse(kAttributeRefused);
    entry()->set(*typed, std::string(*name));
  });
}

void pulsegram_set_well_known_user_attribute(int32_t attribute, const pulsegram_value* value) {
  guarded(kAttributeRefused, [&] {
    const auto key = readUserAttribute(attribute);
    auto typed = readValue(value, Admit::scalars);
    if (!key || !typed) return refuse(kAttributeRefused);
    entry()->set(*typed, *key);
  });
}

void pulsegram_log(const char* name, size_t name_length, const pulsegram_parameter* parameters,
                   size_t count) {
  guarded(kEventRefused, [&] {
    const auto event = readText(name, name_length).required();
    auto argument = readParameters(parameters, count, Admit::scalars);
    if (!event || !argument.valid) return refuse(kEventRefused);
    if (argument.parameters) {
      entry()->log(std::string(*event), *argument.parameters);
    } else {
      entry()->log(std::string(*event));
    }
  });
}

void pulsegram_did_register_for_remote_notifications(const uint8_t* token, size_t length) {
  constexpr std::string_view kFunction = "pulsegram_did_register_for_remote_notifications";
  if ((token == nullptr && length != 0) || length > static_cast<size_t>(PTRDIFF_MAX)) {
    return refuseArgument(kFunction, "token");
  }
  guardedCall(kFunction, [&] {
    entry()->didRegisterForRemoteNotificationsWithDeviceToken(std::span<const std::uint8_t>(token, length));
  });
}

void pulsegram_did_fail_to_register_for_remote_notifications(const char* domain, size_t domain_length,
                                                             int64_t code, const char* description,
                                                             size_t description_length) {
  constexpr std::string_view kFunction = "pulsegram_did_fail_to_register_for_remote_notifications";
  const auto errorDomain = readText(domain, domain_length).required();
  const auto text = readText(description, description_length);
  if (!errorDomain) return refuseArgument(kFunction, "domain");
  if (!text.valid) return refuseArgument(kFunction, "description");
  guardedCall(kFunction, [&] {
    entry()->didFailToRegisterForRemoteNotificationsWithError(
        PlatformError{std::string(*errorDomain), static_cast<long>(code), std::string(text.bytes)});
  });
}

void pulsegram_request_user_notifications_permission(void) {
  guardedCall("pulsegram_request_user_notifications_permission",
              [] { entry()->requestUserNotificationsPermission(); });
}

void pulsegram_handle_remote_notification(const pulsegram_parameter* user_info, size_t count,
                                          int show_dropdown) {
  constexpr std::string_view kFunction = "pulsegram_handle_remote_notification";
  try {
    auto payload = readParameters(user_info, count, Admit::scalarsAndNesting);
    if (!payload.valid) return refuseArgument(kFunction, "user_info");
    entry()->handleRemoteNotification(payload.parameters.value_or(Parameters{}), show_dropdown != 0);
  } catch (...) {
    failed(kFunction);
  }
}

int pulsegram_flush(int64_t timeout_ms) {
  return guardedFlag("pulsegram_flush", [timeout_ms] { return flush(timeout(timeout_ms)); });
}

int pulsegram_shutdown(int64_t timeout_ms) {
  return guardedFlag("pulsegram_shutdown", [timeout_ms] { return shutdown(timeout(timeout_ms)); });
}

void pulsegram_set_consent_required(int required) {
  guardedCall("pulsegram_set_consent_required", [required] { host::setConsentRequired(required != 0); });
}

int32_t pulsegram_consent_state(void) {
  // Reading the state never throws; the guard is for the rule that nothing crosses the boundary.
  int32_t state = PULSEGRAM_CONSENT_PENDING;
  guardedCall("pulsegram_consent_state", [&state] {
    switch (host::consent()) {
      case host::Consent::pending: state = PULSEGRAM_CONSENT_PENDING; break;
      case host::Consent::granted: state = PULSEGRAM_CONSENT_GRANTED; break;
      case host::Consent::denied: state = PULSEGRAM_CONSENT_DENIED; break;
    }
  });
  return state;
}

int pulsegram_grant_consent(void) {
  return guardedFlag("pulsegram_grant_consent", [] { return host::grantConsent(); });
}

int pulsegram_deny_consent(void) {
  return guardedFlag("pulsegram_deny_consent", [] { return host::denyConsent(); });
}

int pulsegram_erase_local_data(void) {
  return guardedFlag("pulsegram_erase_local_data", [] { return host::eraseLocalData(); });
}

int pulsegram_user_context_is_initialized(void) {
  return guardedFlag("pulsegram_user_context_is_initialized",
                     [] { return UserContext::shared()->isInitialized(); });
}

char* pulsegram_user_context_copy(int32_t field, size_t* length) {
  constexpr std::string_view kFunction = "pulsegram_user_context_copy";
  try {
    const auto context = UserContext::shared();
    std::optional<std::string> value;
    switch (field) {
      case PULSEGRAM_USER_CONTEXT_USER_ID: value = context->userId(); break;
      case PULSEGRAM_USER_CONTEXT_LOGIN_MECHANISM: value = context->loginMechanism(); break;
      case PULSEGRAM_USER_CONTEXT_APP_ID: value = context->appId(); break;
      case PULSEGRAM_USER_CONTEXT_ORGANIZATION_ID: value = context->organizationId(); break;
      case PULSEGRAM_USER_CONTEXT_DEVICE_APP_SIGNATURE: value = context->deviceAppSignature(); break;
      // Not part of the protocol a host may replace the context with: always the library's.
      case PULSEGRAM_USER_CONTEXT_CUSTOMER_ACCOUNT_ID:
        value = ReportingIdentity::shared().customerAccountId();
        break;
      default: refuseArgument(kFunction, "field"); return nullptr;
    }
    if (!value) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(value->size() + 1));
    if (copy == nullptr) {
      failed(kFunction);
      return nullptr;
    }
    std::memcpy(copy, value->data(), value->size());
    copy[value->size()] = '\0';
    if (length != nullptr) *length = value->size();
    return copy;
  } catch (...) {
    failed(kFunction);
    return nullptr;
  }
}

void pulsegram_string_free(char* text) { std::free(text); }

}  // extern "C"
