/*
 * Builds the authenticate-user body at construction from the previous user's id and the current
 * identity.
 */
#include "requests/AuthenticateUserTask.h"

#include "requests/RequestIdentity.h"
#include "support/LibraryBundle.h"

namespace pulsegram {

AuthenticateUserTask::AuthenticateUserTask(std::optional<std::string> lastLoggedInUserId) {
  // Read once, so the identity keys and the login mechanism describe the same moment.
  auto identity = RequestIdentity::current();
  putIfPresent(rawRequestParams_, "lastLoggedInUserId", lastLoggedInUserId);
  rawRequestParams_["idempotencyId"] = idempotencyId();
  identity.putInto(rawRequestParams_);
  putIfPresent(rawRequestParams_, "loginMechanism", identity.loginMechanism);
  putIfPresent(rawRequestParams_, "bundleId", LibraryBundle::shared().bundleId());
}

}  // namespace pulsegram
