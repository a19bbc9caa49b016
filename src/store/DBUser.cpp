#include "store/DBUser.h"

#include "platform/Uuid.h"
#include "store/Store.h"
#include "store/VxManagedObjectContext.h"

namespace pulsegram {
namespace {

// The purge and the insert share one save, so a failure or a crash between them can't leave the
// library without a user record, and two concurrent writers can't leave two.
Result<> replaceUser(const std::shared_ptr<Store>& store, std::string userId, const char* loginMechanism) {
  VxManagedObjectContext context(store);
  context.purge<DBUser>();
  DBUser user;
  user.loginMechanism = loginMechanism;
  user.userId = std::move(userId);
  context.insert(std::move(user));
  auto saved = context.save();
  if (!saved) return saved.error();
  return {};
}

}  // namespace

Result<> DBUser::initializeGuestUser() { return initializeGuestUser(Store::shared()); }

Result<> DBUser::initializeGuestUser(const std::shared_ptr<Store>& store) {
  return replaceUser(store, platform::newUuidString(), guestLoginMechanism);
}

Result<> DBUser::addAuthenticatedUser(const std::string& userId) {
  return addAuthenticatedUser(Store::shared(), userId);
}

Result<> DBUser::addAuthenticatedUser(const std::shared_ptr<Store>& store, const std::string& userId) {
  return replaceUser(store, userId, authenticatedLoginMechanism);
}

}  // namespace pulsegram
