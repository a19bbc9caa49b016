#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "support/Logging.h"
#include "support/Utf8.h"

namespace pulsegram {

/// Runs `call`, which reaches into the host's adapters (screens, banners), so that what they
/// throw is logged as an app error ("<what> failed: <reason>") instead of unwinding through the
/// library's queues or into an unrelated host callback. Returns whether it ran through.
template <class Call>
bool callHost(std::string_view what, Call&& call) noexcept {
  try {
    std::forward<Call>(call)();
    return true;
  } catch (const std::exception& exception) {
    RemoteLogger::appError.log(std::string(what) + " failed: " + repairUtf8(exception.what()));
  } catch (...) {
    RemoteLogger::appError.log(std::string(what) + " failed.");
  }
  return false;
}

}  // namespace pulsegram
