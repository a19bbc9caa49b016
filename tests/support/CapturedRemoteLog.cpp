/*
 * Captures output lines into a mutex-guarded vector reached through a shared_ptr, which is shared
 * with the handler each capture installs. The constructors install a sink or print handler that
 * appends each line, and the destructors reset it to nullptr. A second capture of the same kind
 * therefore replaces the first one's handler, and destroying either of them clears it.
 */
#include "support/CapturedRemoteLog.h"

#include <algorithm>

#include "platform/Print.h"
#include "support/Logging.h"

namespace pulsegram::testing {

void CapturedLines::Shared::add(std::string line) {
  std::lock_guard lock(mutex);
  lines.push_back(std::move(line));
}

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(shared_->mutex);
  // Returns a copy made under the lock, so callers can read it after the lock is released.
  return shared_->lines;
}

bool CapturedLines::contains(const std::string& text) const {
  std::lock_guard lock(shared_->mutex);
  return std::any_of(shared_->lines.begin(), shared_->lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

CapturedRemoteLog::CapturedRemoteLog() {
  // The lambda holds its own copy of the shared_ptr, so a line arriving after the capture is
  // destroyed still has storage to go to.
  RemoteLog::sharedInstance().setSink([shared = shared_](const std::string& line) { shared->add(line); });
}

CapturedRemoteLog::~CapturedRemoteLog() { RemoteLog::sharedInstance().setSink(nullptr); }

CapturedPrint::CapturedPrint() {
  platform::setPrintHandler([shared = shared_](std::string_view line) { shared->add(std::string(line)); });
}

CapturedPrint::~CapturedPrint() { platform::setPrintHandler(nullptr); }

}  // namespace pulsegram::testing
