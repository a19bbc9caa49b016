/*
 * Answers questions about the current user and app by reading the stored user and client records
 * and the reporting identity afresh on each call, caching nothing. `shared` returns the host's
 * replacement from `setShared` when one is set, else the library's own instance.
 */
#include <pulsegram/UserContext.h>

#include "platform/ReplaceableShared.h"
#include "store/ClientRecordView.h"
#include "store/UserRecordView.h"
#include "support/ReportingIdentity.h"

namespace pulsegram {
namespace {

platform::ReplaceableShared<UserContextProtocol>& sharedSlot() {
  // Heap-allocated and never freed, so it outlives static destruction.
  static auto* slot = new platform::ReplaceableShared<UserContextProtocol>;
  return *slot;
}

}  // namespace

std::shared_ptr<UserContextProtocol> UserContext::shared() {
  static auto* own = new std::shared_ptr<UserContextProtocol>(std::make_shared<UserContext>());
  // Read on every call: a replacement set or cleared (with null) takes effect at the next call,
  // while earlier callers keep the pointer they already got.
  auto replacement = sharedSlot().replacement();
  return replacement ? replacement : *own;
}

void UserContext::setShared(std::shared_ptr<UserContextProtocol> replacement) {
  sharedSlot().set(std::move(replacement));
}

bool UserContext::isInitialized() const { return UserRecordView::shared().user().has_value(); }

std::optional<std::string> UserContext::userId() const {
  auto user = UserRecordView::shared().user();
  return user ? user->userId : std::nullopt;
}

std::optional<std::string> UserContext::loginMechanism() const {
  auto user = UserRecordView::shared().user();
  return user ? user->loginMechanism : std::nullopt;
}

std::optional<std::string> UserContext::appId() const {
  auto client = ClientRecordView::shared().client();
  return client ? client->appId : std::nullopt;
}

std::optional<std::string> UserContext::organizationId() const {
  return ReportingIdentity::shared().organizationId();
}

std::optional<std::string> UserContext::deviceAppSignature() const {
  return ReportingIdentity::shared().deviceAppSignature();
}

std::optional<std::string> UserContext::customerAccountId() const {
  return ReportingIdentity::shared().customerAccountId();
}

}  // namespace pulsegram
