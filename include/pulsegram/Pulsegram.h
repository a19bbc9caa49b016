#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pulsegram/Export.h"
#include "pulsegram/UserAttribute.h"
#include "pulsegram/Value.h"

namespace pulsegram {

/// Labels that tell the `configure` variants apart, as in
/// `configure("app", OrganizationId{"dev-acme"}, UserId{"u1"})`.
struct OrganizationId {
  std::string value;
};
struct UserId {
  std::optional<std::string> value;
};
struct CustomerAccountId {
  std::optional<std::string> value;
};

/// An error a platform service reported (a failed push registration), as the host hands it on.
struct PlatformError {
  std::string domain;
  long code = 0;
  std::string localizedDescription;  // the text meant for people; may be empty
};

/// What the host drives the library through. Every operation runs on the caller's thread up to
/// its hand-over to the library's own queues, never waits for the network, never throws and
/// returns nothing: misuse is reported as one fixed English line through the print handler.
/// Operations other than `configure` print their guard line and do nothing until the library is
/// configured (in this run or an earlier one on the same data directory).
class PULSEGRAM_EXPORT PulsegramProtocol {
 public:
  virtual ~PulsegramProtocol() = default;

  /// Configures the library for `appId` and starts reporting: the device-app signature, the
  /// client and user records, a new session, an authentication request, the first-install
  /// event, the first push registration and the in-app pop-up observers. Call once, early; calling again runs
  /// the whole sequence again. The variants differ only in what they keep as organization id (which chooses
  /// the server environment) and customer account id: variants without an organization id clear it, except
  /// the one taking only a user id, which keeps both stored ids as they were. A user id is used only when no
  /// user is stored yet.
  virtual void configure(const std::string& appId) = 0;
  virtual void configure(const std::string& appId, const CustomerAccountId& customerAccountId) = 0;
  virtual void configure(const std::string& appId, const UserId& userId) = 0;
  virtual void configure(const std::string& appId, const UserId& userId,
                         const CustomerAccountId& customerAccountId) = 0;
  virtual void configure(const std::string& appId, const OrganizationId& organizationId) = 0;
  virtual void configure(const std::string& appId, const OrganizationId& organizationId,
                         const CustomerAccountId& customerAccountId) = 0;
  virtual void configure(const std::string& appId, const OrganizationId& organizationId,
                         const UserId& userId) = 0;
  virtual void configure(const std::string& appId, const OrganizationId& organizationId, const UserId& userId,
                         const CustomerAccountId& customerAccountId) = 0;

  /// Makes `userId` the signed-in user and tells the server.
  virtual void setUserId(const std::string& userId) = 0;
  /// Keeps `customerAccountId` (also before configuration), then as `setUserId(userId)`.
  virtual void setUserId(const std::string& userId, const CustomerAccountId& customerAccountId) = 0;
  /// Replaces the user with a new guest and tells the server.
  virtual void resetUserId() = 0;

  /// Sets an attribute of the current user, sent to the server at once with its type: `value`
  /// must be text, a number, a boolean or a date (anything else, or a number that is not finite,
  /// is refused with a printed line and sends nothing).
  virtual void set(const Value& value, const std::string& key) = 0;
  /// As above, for one of the well-known attributes (sent under its name, such as "Email Id").
  virtual void set(const Value& value, UserAttribute key) = 0;

  /// Logs an event. Names longer than 40 characters (user-perceived) are cut, with a warning.
  /// Parameter values must be text, numbers, booleans or dates; any other value (or a number
  /// that is not finite) refuses the whole event with a printed line.
  virtual void log(const std::string& event, const Parameters& parameters) = 0;
  /// Logs an event without parameters.
  virtual void log(const std::string& event) = 0;

  // Remote notifications. These work whether or not the library is configured. The push
  // service's answers are forwarded from the host's push platform (see PushPlatform.h).

  /// The device token the push service gave, as raw bytes. Taken only while a registration
  /// waits for it (up to 45 seconds after it started); it is then sent to the server for the
  /// current user, and again whenever the user changes.
  virtual void didRegisterForRemoteNotificationsWithDeviceToken(
      std::span<const std::uint8_t> deviceToken) = 0;
  /// The push service's registration failure. Registration is tried again at the next activation.
  virtual void didFailToRegisterForRemoteNotificationsWithError(const PlatformError& error) = 0;
  /// Asks the user to allow notifications (badge, sound and alert) unless they are allowed
  /// already; at most once in 30 days, whatever the answer.
  virtual void requestUserNotificationsPermission() = 0;
  /// A remote notification the host received, its payload as a dictionary (when a key repeats,
  /// the first counts). A text "notificationId" is acknowledged to the server.
  virtual void handleRemoteNotification(const Parameters& userInfo) = 0;
  /// As above; with `showDropdown`, a text alert ("aps" then "alert") also shows as a drop-down
  /// banner for 5 seconds, through the banner presenter (see Screens.h). Call it on the host's
  /// main thread.
  virtual void handleRemoteNotification(const Parameters& userInfo, bool showDropdown) = 0;
};

/// The library's entry object. Only the library makes one; hosts reach it through `shared()`.
class PULSEGRAM_EXPORT Pulsegram final : public PulsegramProtocol {
 public:
  /// The object the host drives the library through: the library's own until the host installs
  /// another. Thread-safe.
  static std::shared_ptr<PulsegramProtocol> shared();

  /// Replaces `shared()` (nullptr restores the library's own). The library keeps working
  /// through its own object either way.
  static void setShared(std::shared_ptr<PulsegramProtocol> replacement);

  void configure(const std::string& appId) override;
  void configure(const std::string& appId, const CustomerAccountId& customerAccountId) override;
  void configure(const std::string& appId, const UserId& userId) override;
  void configure(const std::string& appId, const UserId& userId,
                 const CustomerAccountId& customerAccountId) override;
  void configure(const std::string& appId, const OrganizationId& organizationId) override;
  void configure(const std::string& appId, const OrganizationId& organizationId,
                 const CustomerAccountId& customerAccountId) override;
  void configure(const std::string& appId, const OrganizationId& organizationId,
                 const UserId& userId) override;
  void configure(const std::string& appId, const OrganizationId& organizationId, const UserId& userId,
                 const CustomerAccountId& customerAccountId) override;
  void setUserId(const std::string& userId) override;
  void setUserId(const std::string& userId, const CustomerAccountId& customerAccountId) override;
  void resetUserId() override;
  void set(const Value& value, const std::string& key) override;
  void set(const Value& value, UserAttribute key) override;
  void log(const std::string& event, const Parameters& parameters) override;
  void log(const std::string& event) override;
  void didRegisterForRemoteNotificationsWithDeviceToken(std::span<const std::uint8_t> deviceToken) override;
  void didFailToRegisterForRemoteNotificationsWithError(const PlatformError& error) override;
  void requestUserNotificationsPermission() override;
  void handleRemoteNotification(const Parameters& userInfo) override;
  void handleRemoteNotification(const Parameters& userInfo, bool showDropdown) override;

  ~Pulsegram() override;
  Pulsegram(const Pulsegram&) = delete;
  Pulsegram& operator=(const Pulsegram&) = delete;

 private:
  friend class PulsegramInternal;
  Pulsegram();
};

/// Waits, at most `timeout`, until every event logged so far has been handed to the request
/// queue and every queued request has been delivered. Returns whether that point was reached:
/// false when the server stays unreachable or keeps failing until the deadline. A host that
/// exits may call it first; exiting without it loses nothing that was already stored, since
/// stored requests are sent by the next run. Thread-safe; blocks the caller.
PULSEGRAM_EXPORT bool flush(std::chrono::milliseconds timeout);

/// Flushes as `flush` does for at most `timeout`, then stops for good: the library's threads
/// end and its store and network handles are closed, so that a host may unload it. Every later
/// call (this one included) prints one line and does nothing. What was not delivered stays
/// stored for the next run. Returns whether everything was delivered and stopping finished in
/// time (stopping itself takes at most a couple of seconds more than `timeout`). Exiting
/// without calling it is safe too. Thread-safe; blocks the caller; don't call it from a
/// callback the library runs.
PULSEGRAM_EXPORT bool shutdown(std::chrono::milliseconds timeout);

}  // namespace pulsegram
