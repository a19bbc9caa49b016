#include <pulsegram/Pulsegram.h>

#include <memory>
#include <mutex>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "dispatch/RESTfulAPIService.h"
#include "dispatch/VxSQS.h"
#include "interface/PulsegramInternal.h"
#include "interface/ReplaceableShared.h"
#include "model/DateViewModel.h"
#include "model/Event.h"
#include "platform/Crypto.h"
#include "platform/Keychain.h"
#include "platform/Print.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"
#include "requests/AuthenticateUserTask.h"
#include "requests/LogEventsTask.h"
#include "sessions/SessionManager.h"
#include "store/DBAnalyticsClient.h"
#include "store/DBUser.h"
#include "store/VxAnalyticsClient.h"
#include "store/VxUser.h"
#include "support/Logging.h"
#include "support/Utf8.h"
#include "triggers/EventDispatchManager.h"

namespace pulsegram {
namespace {

constexpr const char* kRemoteLogToken = "0a2c4e90-2a7b-8d63-8d93-e7b6a45b0a73";
constexpr const char* kInstallIdKey = "com.br.core.app.install.id";
constexpr const char* kSignatureDefaultsKey = "com.br.core.secure.installation.id";
constexpr const char* kKeychainServicePrefix = "BR-Core-Secure-Keychain-Service-";
constexpr const char* kKeychainItemPrefix = "com.br.secure.installation.id.";
constexpr std::size_t kEventNameLimit = 40;

ReplaceableShared<PulsegramProtocol>& sharedSlot() {
  static auto* slot = new ReplaceableShared<PulsegramProtocol>;
  return *slot;
}

bool isConfigured() { return VxAnalyticsClient::shared().hasClient(); }

}  // namespace

struct Pulsegram::State {
  std::mutex mutex;  // guards the three fields below
  std::optional<std::string> deviceAppSignature;
  std::optional<std::string> organizationId;
  std::optional<std::string> customerAccountId;

  // Both ids go into request bodies, which can't be written with ill-formed UTF-8 in them.
  void setIds(const std::optional<std::string>& organization, const std::optional<std::string>& customer) {
    auto repairedOrganization = organization ? std::optional(repairUtf8(*organization)) : std::nullopt;
    auto repairedCustomer = customer ? std::optional(repairUtf8(*customer)) : std::nullopt;
    std::lock_guard lock(mutex);
    organizationId = std::move(repairedOrganization);
    customerAccountId = std::move(repairedCustomer);
  }
};

Pulsegram::Pulsegram() : state_(std::make_unique<State>()) {}
Pulsegram::~Pulsegram() = default;

std::shared_ptr<PulsegramProtocol> Pulsegram::shared() {
  if (auto replacement = sharedSlot().replacement()) return replacement;
  // The library's own object never goes away; the aliasing pointer owns nothing.
  return std::shared_ptr<PulsegramProtocol>(std::shared_ptr<void>(), &PulsegramInternal::sharedInternal());
}

void Pulsegram::setShared(std::shared_ptr<PulsegramProtocol> replacement) {
  sharedSlot().set(std::move(replacement));
}

Pulsegram& PulsegramInternal::sharedInternal() {
  static auto* instance = [] {
    auto* created = new Pulsegram;
    platform::keepCryptoUntilExit();
    // Endpoints choose the server environment by the configured organization id.
    setOrganizationIdProvider([] { return PulsegramInternal::organizationId(); });
    // A damaged or unwritable preferences file is the library's problem to report, not the host's.
    platform::UserDefaults::setProblemReporter(
        [](const std::string& problem) { VxLELogger::appError.log(problem); });
    return created;
  }();
  return *instance;
}

std::optional<std::string> PulsegramInternal::deviceAppSignature() {
  auto& state = *sharedInternal().state_;
  std::lock_guard lock(state.mutex);
  return state.deviceAppSignature;
}

std::optional<std::string> PulsegramInternal::organizationId() {
  auto& state = *sharedInternal().state_;
  std::lock_guard lock(state.mutex);
  return state.organizationId;
}

std::optional<std::string> PulsegramInternal::customerAccountId() {
  auto& state = *sharedInternal().state_;
  std::lock_guard lock(state.mutex);
  return state.customerAccountId;
}

void Pulsegram::configure(const std::string& appId) {
  state_->setIds(std::nullopt, std::nullopt);
  configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const CustomerAccountId& customerAccountId) {
  state_->setIds(std::nullopt, customerAccountId.value);
  configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const UserId& userId,
                          const CustomerAccountId& customerAccountId) {
  state_->setIds(std::nullopt, customerAccountId.value);
  configure(appId, userId);
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId) {
  state_->setIds(organizationId.value, std::nullopt);
  configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId,
                          const CustomerAccountId& customerAccountId) {
  state_->setIds(organizationId.value, customerAccountId.value);
  configure(appId, UserId{});
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId,
                          const UserId& userId) {
  state_->setIds(organizationId.value, std::nullopt);
  configure(appId, userId);
}

void Pulsegram::configure(const std::string& appId, const OrganizationId& organizationId,
                          const UserId& userId, const CustomerAccountId& customerAccountId) {
  state_->setIds(organizationId.value, customerAccountId.value);
  configure(appId, userId);
}

// The common sequence; the stored organization and customer account ids stay as they are.
void Pulsegram::configure(const std::string& rawAppId, const UserId& rawUserId) {
  const auto appId = repairUtf8(rawAppId);
  const auto userId = rawUserId.value ? std::optional(repairUtf8(*rawUserId.value)) : std::nullopt;

  LELog::sharedInstance().setToken(kRemoteLogToken);
  auto signature = PulsegramInternal::generateDeviceAppSignature(appId);
  {
    std::lock_guard lock(state_->mutex);
    state_->deviceAppSignature = std::move(signature);
  }

  auto client = VxAnalyticsClient::shared().client();
  if (!client || client->appId != appId) {
    if (!DBAnalyticsClient::initializeWith(appId)) platform::print("Could not initialize, please try again.");
  }

  auto previousUser = VxUser::shared().user();
  std::optional<std::string> previousUserId = previousUser ? previousUser->userId : std::nullopt;
  if (!previousUser) {
    auto created = userId ? DBUser::addAuthenticatedUser(*userId) : DBUser::initializeGuestUser();
    if (!created) platform::print("Could not initialize, please try again.");
  }

  // Events an earlier run left in the journal need the batcher to become requests.
  (void)EventDispatchManager::shared();
  SessionManager::sharedInstance().configure(appId);

  if (!VxSQS::shared().enqueue(AuthenticateUserTask(previousUserId), true)) {
    platform::print("Could not reset system user.");
  }
  // The trigger manager, device attributes, notifications and rich push hook in here as they
  // arrive.
  PulsegramInternal::logAppInstall();
}

void Pulsegram::setUserId(const std::string& userId, const CustomerAccountId& customerAccountId) {
  {
    std::lock_guard lock(state_->mutex);
    state_->customerAccountId =
        customerAccountId.value ? std::optional(repairUtf8(*customerAccountId.value)) : std::nullopt;
  }
  setUserId(userId);
}

void Pulsegram::setUserId(const std::string& rawUserId) {
  if (!isConfigured()) {
    platform::print("Call configure before setting system user.");
    return;
  }
  const auto userId = repairUtf8(rawUserId);
  auto previousUser = VxUser::shared().user();
  std::optional<std::string> previousUserId = previousUser ? previousUser->userId : std::nullopt;
  if (!DBUser::addAuthenticatedUser(userId) ||
      !VxSQS::shared().enqueue(AuthenticateUserTask(previousUserId), true)) {
    platform::print("Could not set system user.");
    return;
  }
  // The trigger manager, device attributes and the device token follow the new user here as
  // they arrive.
}

void Pulsegram::resetUserId() {
  if (!isConfigured()) {
    platform::print("Call configure before resetting system user.");
    return;
  }
  if (!DBUser::initializeGuestUser() || !VxSQS::shared().enqueue(AuthenticateUserTask(std::nullopt), true)) {
    platform::print("Could not reset system user.");
    return;
  }
  // The trigger manager, device attributes and the device token follow the new user here as
  // they arrive.
}

void Pulsegram::log(const std::string& event) { PulsegramInternal::log(event, std::nullopt); }

void Pulsegram::log(const std::string& event, const Parameters& parameters) {
  PulsegramInternal::log(event, parameters);
}

void PulsegramInternal::log(const std::string& rawName, const std::optional<Parameters>& parameters) {
  if (!isConfigured()) {
    platform::print("Call configure before logging events.");
    return;
  }
  const auto name = repairUtf8(rawName);
  bool wasCut = false;
  auto cut = cutToGraphemes(name, kEventNameLimit, wasCut);
  if (wasCut) platform::print("Event name '" + name + "' should be less than 40 characters.");
  auto event = parameters ? Event::make(cut, *parameters) : Event::make(cut);
  if (!event) {
    platform::print("Invalid Event Attribute Value Type Execption");
    return;
  }
  EventDispatchManager::shared().dispatch(*event);
  // The trigger manager hears of the uncut name here once it arrives.
}

void PulsegramInternal::logNow(const std::string& rawName, const std::optional<Parameters>& parameters) {
  const auto name = repairUtf8(rawName);
  auto event = parameters ? Event::make(name, *parameters) : Event::make(name);
  if (!event) {
    platform::print("Invalid Event Attribute Value Type Execption");
    return;
  }
  if (!VxSQS::shared().enqueue(LogEventsTask({std::move(*event)}), true))
    platform::print("Could not dispatch events.");
  // The trigger manager hears of the name here once it arrives.
}

void PulsegramInternal::logAppInstall() {
  auto& defaults = platform::UserDefaults::standard();
  if (defaults.value(kInstallIdKey)) return;
  defaults.set(platform::newUuidString(), kInstallIdKey);
  (void)defaults.synchronize();  // a failed write is reported by the defaults and retried with the next
  logNow("app_install", Parameters{{"install_time", DateViewModel(platform::now()).isoString()}});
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
  VxLELogger::serverError.log("Could not generate device app signature.");
  return result;
}

std::string PulsegramInternal::cutToGraphemes(const std::string& text, std::size_t limit, bool& wasCut) {
  wasCut = false;
  // Every logged name passes here: a text of at most `limit` code points has at most `limit`
  // characters, so the common short name needs no break iterator.
  std::size_t codePoints = 0;
  for (unsigned char byte : text) codePoints += (byte & 0xC0) != 0x80 ? 1 : 0;
  if (codePoints <= limit) return text;

  // Making a character break iterator costs far more than running one: one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> breaks;
  UErrorCode status = U_ZERO_ERROR;
  if (!breaks) {
    breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) breaks.reset();
    if (!breaks) return text;
  }
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  breaks->setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return text;
  }
  int32_t boundary = breaks->first();
  std::size_t count = 0;
  while (boundary != icu::BreakIterator::DONE && count < limit) {
    boundary = breaks->next();
    if (boundary != icu::BreakIterator::DONE) ++count;
  }
  // After `limit` characters, any further boundary means the text is longer.
  std::string result = text;
  if (count == limit && boundary != icu::BreakIterator::DONE && breaks->next() != icu::BreakIterator::DONE) {
    wasCut = true;
    result = text.substr(0, static_cast<std::size_t>(boundary));
  }
  utext_close(utext);
  return result;
}

bool flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Events an earlier run left in the journal need the batcher to become requests.
  (void)EventDispatchManager::shared();
  // Done only once delivered: requests waiting for a retry don't count, so that a host whose
  // server is down hears so.
  return VxSQS::shared().flush(deadline);
}

}  // namespace pulsegram
