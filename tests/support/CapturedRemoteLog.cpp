#include "support/CapturedRemoteLog.h"

#include <algorithm>

#include "platform/Print.h"
#include "support/Logging.h"

namespace pulsegram::testing {
namespace {

template <class Shared>
bool anyContains(const Shared& shared, const std::string& text) {
  std::lock_guard lock(shared.mutex);
  return std::any_of(shared.lines.begin(), shared.lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace

CapturedRemoteLog::CapturedRemoteLog() {
  LELog::sharedInstance().setSink([shared = shared_](const std::string& line) {
    std::lock_guard lock(shared->mutex);
    shared->lines.push_back(line);
  });
}

CapturedRemoteLog::~CapturedRemoteLog() { LELog::sharedInstance().setSink(nullptr); }

std::vector<std::string> CapturedRemoteLog::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

bool CapturedRemoteLog::contains(const std::string& text) const { return anyContains(*shared_, text); }

CapturedPrint::CapturedPrint() {
  platform::setPrintHandler([shared = shared_](std::string_view line) {
    std::lock_guard lock(shared->mutex);
    shared->lines.emplace_back(line);
  });
}

CapturedPrint::~CapturedPrint() { platform::setPrintHandler(nullptr); }

std::vector<std::string> CapturedPrint::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

bool CapturedPrint::contains(const std::string& text) const { return anyContains(*shared_, text); }

}  // namespace pulsegram::testing
