#include "store/UserRow.h"

#include "platform/Uuid.h"
#include "store/Store.h"
#include "store/UnitOfWork.h"

namespace pulsegram {
namespace {

// The purge and the insert share one save, so a failure or a crash between them can't leave the
// library without a user record, and two concurrent writers can't leave two.
Result<> replaceUser(const std::shared_ptr<Store>& store, std::string userId, const char* loginMechanism) {
  UnitOfWork context(store);
  context.purge<UserRow>();
  UserRow user;
  user.loginMechanism = loginMechanism;
  user.userId = std::move(userId);
  context.insert(std::move(user));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

}  // namespace

Result<> UserRow::initializeGuestUser() { return initializeGuestUser(Store::shared()); }

Result<> UserRow::initializeGuestUser(const std::shared_ptr<Store>& store) {
  return replaceUser(store, platform::newUuidString(), guestLoginMechanism);
}

Result<> UserRow::addAuthenticatedUser(const std::string& userId) {
  return addAuthenticatedUser(Store::shared(), userId);
}

Result<> UserRow::addAuthenticatedUser(const std::shared_ptr<Store>& store, const std::string& userId) {
  return replaceUser(store, userId, authenticatedLoginMechanism);
}

}  // namespace pulsegram
