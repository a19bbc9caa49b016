/*
 * Holds the reporting identity values in one heap-allocated singleton behind a single mutex. Every
 * setter moves its value in and every getter returns a copy while holding the lock. Readers
 * therefore keep what they got even if a setter or forget runs later.
 */
#include "support/ReportingIdentity.h"

#include <utility>

namespace pulsegram {

ReportingIdentity& ReportingIdentity::shared() {
  static auto* instance = new ReportingIdentity;  // read by background threads until exit
  return *instance;
}

// Both ids change under one lock, so a reader never pairs one configuration's organization id with
// another's customer account id.
void ReportingIdentity::setConfiguredIds(std::optional<std::string> organizationId,
                                         std::optional<std::string> customerAccountId) {
  std::lock_guard lock(mutex_);
  organizationId_ = std::move(organizationId);
  customerAccountId_ = std::move(customerAccountId);
}

// Leaves the organization id as it is; passing nothing clears only the account id.
void ReportingIdentity::setCustomerAccountId(std::optional<std::string> customerAccountId) {
  std::lock_guard lock(mutex_);
  customerAccountId_ = std::move(customerAccountId);
}

void ReportingIdentity::setDeviceAppSignature(std::string signature) {
  std::lock_guard lock(mutex_);
  deviceAppSignature_ = std::move(signature);
}

void ReportingIdentity::setSessionId(std::optional<std::string> sessionId) {
  std::lock_guard lock(mutex_);
  sessionId_ = std::move(sessionId);
}

// All four values are cleared in one critical section, so no reader sees some cleared and others
// kept.
void ReportingIdentity::forget() {
  std::lock_guard lock(mutex_);
  organizationId_.reset();
  customerAccountId_.reset();
  deviceAppSignature_.reset();
  sessionId_.reset();
}

// A copy is returned, so the caller's value survives a later forget.
std::optional<std::string> ReportingIdentity::organizationId() const {
  std::lock_guard lock(mutex_);
  return organizationId_;
}

std::optional<std::string> ReportingIdentity::customerAccountId() const {
  std::lock_guard lock(mutex_);
  return customerAccountId_;
}

std::optional<std::string> ReportingIdentity::deviceAppSignature() const {
  std::lock_guard lock(mutex_);
  return deviceAppSignature_;
}

std::optional<std::string> ReportingIdentity::sessionId() const {
  std::lock_guard lock(mutex_);
  return sessionId_;
}

}  // namespace pulsegram
