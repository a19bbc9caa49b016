#include <pulsegram/Pulsegram.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "dispatch/RequestQueue.h"
#include "dispatch/ServerEndpoint.h"
#include "interface/PulsegramInternal.h"
#include "model/DateViewModel.h"
#include "model/DeviceAttribute.h"
#include "model/Event.h"
#include "model/UserAttributeModel.h"
#include "notifications/PushRegistration.h"
#include "notifications/RemoteNotification.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Keychain.h"
#include "platform/Print.h"
#include "platform/ReplaceableShared.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"
#include "requests/AuthenticateUserTask.h"
#include "requests/LogDeviceAttributesTask.h"
#include "requests/LogEventsTask.h"
#include "requests/LogUserAttributesTask.h"
#include "rich_push/RichPushInternal.h"
#include "sessions/SessionManager.h"
#include "store/ClientRecordView.h"
#include "store/ClientRow.h"
#include "store/Store.h"
#include "store/UserRecordView.h"
#include "store/UserRow.h"
#include "support/Logging.h"
#include "support/ReportingIdentity.h"
#include "support/UserConsent.h"
#include "support/Utf8.h"
#include "triggers/EventDispatchManager.h"
#include "triggers/EventReporter.h"
#include "triggers/TriggerEventManager.h"

namespace pulsegram {
namespace {

// How long shutdown may take to stop the library's threads after its flush.
constexpr auto kStopAllowance = std::chrono::seconds(2);

constexpr const char* kRemoteLogToken = "0a2c4e90-2a7b-8d63-8d93-e7b6a45b0a73";
constexpr const char* kInstallIdKey = "com.br.core.app.install.id";
constexpr const char* kSignatureDefaultsKey = "com.br.core.secure.installation.id";
constexpr const char* kKeychainServicePrefix = "BR-Core-Secure-Keychain-Service-";
constexpr const char* kKeychainItemPrefix = "com.br.secure.installation.id.";

platform::ReplaceableShared<PulsegramProtocol>& sharedSlot() {
  static auto* slot = new platform::ReplaceableShared<PulsegramProtocol>;
  return *slot;
}

bool isConfigured() { return ClientRecordView::shared().hasClient(); }

}  // namespace

namespace {

// Both ids go into request bodies, which can't be written with ill-formed UTF-8 in them.
std::optional<std::string> repaired(const std::optional<std::string>& text) {
  return text ? std::optional(repairUtf8(*text)) : std::nullopt;
}

std::atomic<bool> gShutDown{false};  // set once by `shutdown`

// The first step of the configure forms that name the ids: false (said) after shutdown.
bool acceptConfiguredIds(const std::optional<std::string>& organizationId,
                         const std::optional<std::string>& customerAccountId) {
  if (PulsegramInternal::refusedAfterShutdown()) return false;
  ReportingIdentity::shared().setConfiguredIds(repaired(organizationId), repaired(customerAccountId));
  return true;
}

// The trigger manager watches for the stored user. Without one (the store failed to make it)
// there is nobody to ask for: the manager stays as it was, and the next configuration tries again.
void configureTriggers(const std::string& appId) {
  auto user = UserRecordView::shared().user();
  if (user && user->userId) TriggerEventManager::shared().configureWith(appId, *user->userId);
}

// After a user change: the manager asks for the new user's lists, keeping the old until then.
void triggersFollow(const std::string& userId) {
  TriggerEventManager::shared().setUserId(userId);
  TriggerEventManager::shared().fetchTriggerEventsFromServer();
}

// The token follows the user. Without a token yet nothing goes, and the registration sends it
// when it comes; a refusal by the queue is logged where it happens. So the outcome is not read.
void sendDeviceTokenForNewUser() { (void)PushRegistration::shared().sendDeviceTokenToServer(); }

}  // namespace

Pulsegram::Pulsegram() = default;
Pulsegram::~Pulsegram() = default;

std::shared_ptr<PulsegramProtocol> Pulsegram::shared() {
  return sharedSlot().currentOr(PulsegramInternal::sharedInternal());
}

void Pulsegram::setShared(std::shared_ptr<PulsegramProtocol> replacement) {
  sharedSlot().set(std::move(replacement));
}

Pulsegram& PulsegramInternal::sharedInternal() {
  static auto* instance = [] {
    auto* created = new Pulsegram;
    platform::keepCryptoUntilExit();
    // Trigger notifications come from the object the host drives the library through.
    TriggerEventManager::setNotificationSender(
        [] { return static_cast<const void*>(Pulsegram::shared().get()); });
    // A damaged or unwritable preferences file is the library's problem to report, not the host's.
    platform::UserDefaults::setProblemReporter(
        [](const std::string& problem) { RemoteLogger::appError.log(problem); });
    return created;
  }();
  return *instance;
}

void Pulsegram::configure(const std::string& appId) {
  if (acceptConfiguredIds(std::nullopt, std::nullopt)) configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const CustomerAccountId& customerAccountId) {
  if (acceptConfiguredIds(std::nullopt, customerAccountId.value)) configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const UserId& userId,
                          const CustomerAccountId& customerAccountId) {
  if (acceptConfiguredIds(std::nullopt, customerAccountId.value)) configure(appId, userId);
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId) {
  if (acceptConfiguredIds(organizationId.value, std::nullopt)) configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId,
                          const CustomerAccountId& customerAccountId) {
  if (acceptConfiguredIds(organizationId.value, customerAccountId.value)) configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId,
                          const UserId& userId) {
  if (acceptConfiguredIds(organizationId.value, std::nullopt)) configure(appId, userId);
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId,
                          const UserId& userId, const CustomerAccountId& customerAccountId) {
  if (acceptConfiguredIds(organizationId.value, customerAccountId.value)) configure(appId, userId);
}

// The common sequence; the stored organization and customer account ids stay as they are.
void Pulsegram::configure(const std::string& rawAppId, const UserId& rawUserId) {
  if (PulsegramInternal::refusedAfterShutdown()) return;
  const auto appId = repairUtf8(rawAppId);
  const auto userId = rawUserId.value ? std::optional(repairUtf8(*rawUserId.value)) : std::nullopt;
  PulsegramInternal::finishErase();

  RemoteLog::sharedInstance().setToken(kRemoteLogToken);
  ReportingIdentity::shared().setDeviceAppSignature(PulsegramInternal::generateDeviceAppSignature(appId));

  // Another process of the application may have changed the records since this one read them.
  ClientRecordView::shared().controllerDidChangeContent();
  UserRecordView::shared().controllerDidChangeContent();
  auto client = ClientRecordView::shared().client();
  if (!client || client->appId != appId) {
    if (!ClientRow::initializeWith(appId)) platform::print("Could not initialize, please try again.");
  }

  auto previousUser = UserRecordView::shared().user();
  std::optional<std::string> previousUserId = previousUser ? previousUser->userId : std::nullopt;
  if (!previousUser) {
    auto created = userId ? UserRow::addAuthenticatedUser(*userId) : UserRow::initializeGuestUser();
    if (!created) platform::print("Could not initialize, please try again.");
  }

  // Events an earlier run left in the journal need the batcher to become requests.
  (void)EventDispatchManager::shared();
  // A denial that a process did not finish (it died, or the store could not be rewritten).
  if (UserConsent::shared().isWithdrawing()) (void)PulsegramInternal::discardUndelivered();
  SessionManager::sharedInstance().configure(appId);

  // The rich push controller listens before the trigger manager asks for anything: otherwise a
  // campaign among the pending actions could be posted, and lost, before it listened.
  RichPushInternal::configure();
  if (!RequestQueue::shared().enqueue(AuthenticateUserTask(previousUserId), true)) {
    platform::print("Could not reset system user.");
  } else {
    configureTriggers(appId);
  }
  PulsegramInternal::logAllDeviceAttributes(false);
  PulsegramInternal::logAppInstall();
  PushRegistration::shared().appDidConfigure();
}

void Pulsegram::setUserId(const std::string& userId, const CustomerAccountId& customerAccountId) {
  if (PulsegramInternal::refusedAfterShutdown()) return;
  ReportingIdentity::shared().setCustomerAccountId(repaired(customerAccountId.value));
  setUserId(userId);
}

void Pulsegram::setUserId(const std::string& rawUserId) {
  if (PulsegramInternal::refusedAfterShutdown()) return;
  if (!isConfigured()) {
    platform::print("Call configure before setting system user.");
    return;
  }
  const auto userId = repairUtf8(rawUserId);
  auto previousUser = UserRecordView::shared().user();
  std::optional<std::string> previousUserId = previousUser ? previousUser->userId : std::nullopt;
  if (!UserRow::addAuthenticatedUser(userId) ||
      !RequestQueue::shared().enqueue(AuthenticateUserTask(previousUserId), true)) {
    platform::print("Could not set system user.");
    return;
  }
  triggersFollow(userId);
  PulsegramInternal::logAllDeviceAttributes(true);
  sendDeviceTokenForNewUser();
}

void Pulsegram::resetUserId() {
  if (PulsegramInternal::refusedAfterShutdown()) return;
  if (!isConfigured()) {
    platform::print("Call configure before resetting system user.");
    return;
  }
  if (!UserRow::initializeGuestUser() ||
      !RequestQueue::shared().enqueue(AuthenticateUserTask(std::nullopt), true)) {
    platform::print("Could not reset system user.");
    return;
  }
  if (auto guest = UserRecordView::shared().user(); guest && guest->userId) triggersFollow(*guest->userId);
  PulsegramInternal::logAllDeviceAttributes(true);
  sendDeviceTokenForNewUser();
}

void Pulsegram::set(const Value& value, UserAttribute key) { set(value, std::string(rawValue(key))); }

void Pulsegram::set(const Value& value, const std::string& key) {
  if (PulsegramInternal::refusedAfterShutdown()) return;
  if (!isConfigured()) {
    platform::print("Call configure before setting user attributes.");
    return;
  }
  switch (value.kind()) {
    case Value::Kind::text:
    case Value::Kind::integer:
    case Value::Kind::floatingPoint:
    case Value::Kind::date:
    case Value::Kind::boolean: break;
    case Value::Kind::null:
    case Value::Kind::array:
    case Value::Kind::dictionary:
    case Value::Kind::object: platform::print("Invalid User Attribute Value Type Exception"); return;
  }
  // Admitted kinds that still can't be typed: numbers that are not finite, dates out of range.
  auto model = UserAttributeModel::make(key, value);
  if (!model) {
    platform::print("Invalid Event Attribute Value Execption");
    return;
  }
  if (!RequestQueue::shared().enqueue(LogUserAttributesTask({std::move(*model)}), true)) {
    platform::print("Invalid Event Attribute Value Execption");
  }
}

void Pulsegram::log(const std::string& event) {
  if (!PulsegramInternal::refusedAfterShutdown()) EventReporter::log(event, std::nullopt);
}

void Pulsegram::log(const std::string& event, const Parameters& parameters) {
  if (!PulsegramInternal::refusedAfterShutdown()) EventReporter::log(event, parameters);
}

void Pulsegram::didRegisterForRemoteNotificationsWithDeviceToken(std::span<const std::uint8_t> deviceToken) {
  if (!PulsegramInternal::refusedAfterShutdown()) {
    PushRegistration::shared().didRegisterForRemoteNotificationsWithDeviceToken(deviceToken);
  }
}

void Pulsegram::didFailToRegisterForRemoteNotificationsWithError(const PlatformError& error) {
  if (!PulsegramInternal::refusedAfterShutdown()) {
    PushRegistration::shared().didFailToRegisterForRemoteNotificationsWithError(platformError(error));
  }
}

void Pulsegram::requestUserNotificationsPermission() {
  if (!PulsegramInternal::refusedAfterShutdown()) PushRegistration::shared().requestAuthorizationFromUser();
}

void Pulsegram::handleRemoteNotification(const Parameters& userInfo) {
  handleRemoteNotification(userInfo, false);
}

void Pulsegram::handleRemoteNotification(const Parameters& userInfo, bool showDropdown) {
  if (!PulsegramInternal::refusedAfterShutdown()) RemoteNotification::read(userInfo).handle(showDropdown);
}

bool PulsegramInternal::isShutDown() { return gShutDown.load(std::memory_order_acquire); }

void PulsegramInternal::markShutDown() { gShutDown.store(true, std::memory_order_release); }

bool PulsegramInternal::refusedAfterShutdown() {
  if (!gShutDown.load(std::memory_order_acquire)) return false;
  platform::print("Pulsegram is shut down; the call does nothing.");
  return true;
}

void PulsegramInternal::logAllDeviceAttributes(bool forceSend) {
  auto attributes = DeviceAttributes::infoDictionary();
  auto client = ClientRecordView::shared().client();
  if (!forceSend && client && client->deviceAttributesSent == attributes) return;
  if (!RequestQueue::shared().enqueue(LogDeviceAttributesTask(attributes), true)) {
    platform::print("Could not set system user.");
    return;
  }
  // Without a record to keep them in, the next configuration sends them again. A failed save
  // has the same harmless outcome, so its error is left unread.
  if (client) (void)ClientRecordView::shared().setDeviceAttributesSent(std::move(attributes));
}

void PulsegramInternal::logAppInstall() {
  auto& defaults = platform::UserDefaults::standard();
  if (defaults.value(kInstallIdKey)) return;
  defaults.set(platform::newUuidString(), kInstallIdKey);
  (void)defaults.synchronize();  // a failed write is reported by the defaults and retried with the next
  EventReporter::logNow("app_install",
                        Parameters{{"install_time", DateViewModel(platform::now()).isoString()}});
}

std::string PulsegramInternal::generateDeviceAppSignature(const std::string& appId) {
  platform::Keychain keychain(kKeychainServicePrefix + appId);
  const auto key = kKeychainItemPrefix + appId;
  auto& defaults = platform::UserDefaults::standard();
  auto stored = keychain.getString(key);
  if (auto text = stored.text()) return *text;
  if (stored.isFailed()) {
    if (auto fallback = defaults.string(kSignatureDefaultsKey)) return *fallback;
  }
  auto signature = platform::newUuidString() + appId;
  if (keychain.set(signature, key)) return signature;
  auto result = signature;
  if (auto fallback = defaults.string(kSignatureDefaultsKey)) {
    result = *fallback;
  } else {
    defaults.set(signature, kSignatureDefaultsKey);
    (void)defaults.synchronize();  // a failed write is reported by the defaults and retried with the next
  }
  RemoteLogger::serverError.log("Could not generate device app signature.");
  return result;
}

bool PulsegramInternal::removeDeviceAppSignature(const std::string& appId) {
  platform::Keychain keychain(kKeychainServicePrefix + appId);
  auto removed = keychain.remove(kKeychainItemPrefix + appId);
  if (!removed) RemoteLogger::appError.log("Could not delete the device app signature.", removed.error());
  return static_cast<bool>(removed);
}

bool flush(std::chrono::milliseconds timeout) {
  if (PulsegramInternal::refusedAfterShutdown()) return false;
  switch (UserConsent::shared().state()) {
    case host::Consent::granted: break;
    case host::Consent::pending:
      platform::print("Consent is pending: nothing is sent until it is granted.");
      return false;
    case host::Consent::denied: platform::print("Consent is denied: nothing is sent."); return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Events an earlier run left in the journal need the batcher to become requests.
  (void)EventDispatchManager::shared();
  // Done only once delivered: requests waiting for a retry don't count, so that a host whose
  // server is down hears so.
  return RequestQueue::shared().flush(deadline);
}

bool shutdown(std::chrono::milliseconds timeout) {
  static std::mutex once;  // a second caller waits for the first, then is refused
  std::lock_guard lock(once);
  if (PulsegramInternal::refusedAfterShutdown()) return false;
  const auto now = std::chrono::steady_clock::now();
  const bool delivered = flush(timeout);
  PulsegramInternal::markShutDown();
  // Stopping doesn't wait on the server, only on the library's own threads: it gets a moment
  // of its own even when the flush used the whole timeout.
  const auto stopBy = std::max(now + timeout, std::chrono::steady_clock::now() + kStopAllowance);
  const bool stopped = RequestQueue::shared().shutdown(stopBy);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(stopBy - std::chrono::steady_clock::now());
  // Lines not yet written by then are lost with the process; the result says nothing of them.
  (void)RemoteLog::sharedInstance().flush(std::max(left, std::chrono::milliseconds(0)));
  (void)platform::UserDefaults::standard().synchronize();  // a failed write is reported by the defaults
  platform::stopDispatchThreads();
  Store::closeShared();
  return delivered && stopped;
}

}  // namespace pulsegram
