#pragma once

#include <optional>
#include <string>

#include "requests/BuiltBodyTask.h"

namespace pulsegram {

/// Tells the server who the current user is and who was current before. Its body is built
/// once, at construction, after the caller has made the new user current. Immutable.
class AuthenticateUserTask final : public BuiltBodyTask {
 public:
  explicit AuthenticateUserTask(std::optional<std::string> lastLoggedInUserId);

  ServerEndpoint api() const override { return ServerEndpoint::authenticateUser; }
};

}  // namespace pulsegram
