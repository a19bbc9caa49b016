#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace pulsegram {

using platform::Error;
using platform::Exception;

/// The client of the remote log service: takes one composed line at a time. By default lines
/// are appended, from a background queue, to a size-capped file under the application-support
/// directory; a sink replaces that (tests capture lines, a host may forward them). `log` never
/// blocks on I/O and drops lines, rather than grow without bound, when the writer falls behind.
/// Thread-safe.
class RemoteLog {
 public:
  using Sink = std::function<void(const std::string& line)>;

  static RemoteLog& sharedInstance();

  void setToken(std::string token);
  std::string token() const;

  void log(std::string line);

  /// Routes lines to `sink`, called on the logging thread (empty restores the file).
  void setSink(Sink sink);

  /// Waits up to `timeout` until the file writer has written what was logged before the call.
  [[nodiscard]] bool flush(std::chrono::milliseconds timeout);

  static constexpr std::size_t kMaxPendingLines = 1000;
  static constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;

 private:
  RemoteLog() = default;
  void append(const std::string& line);

  mutable std::mutex mutex_;  // guards token_ and sink_
  std::string token_;
  Sink sink_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> dropped_{0};
};

/// The kinds of remote log line, each with the label that opens its lines.
class RemoteLogger {
 public:
  static const RemoteLogger information;
  static const RemoteLogger serverError;
  static const RemoteLogger appError;

  std::string_view label() const { return label_; }

  /// Composes a line with the library's version and hands it to the remote log service.
  /// Never fails towards the caller.
  void log(std::string_view message, const std::optional<Error>& error = std::nullopt,
           const std::optional<Exception>& exception = std::nullopt) const;

  /// The line `log` sends: label, ": Version: ", version, the error and exception segments
  /// when present, " Dev Description: ", message.
  static std::string compose(std::string_view label, std::string_view version, std::string_view message,
                             const std::optional<Error>& error, const std::optional<Exception>& exception);

 private:
  constexpr explicit RemoteLogger(std::string_view label) : label_(label) {}
  std::string_view label_;
};

/// Console diagnostics, printed only while `isConsoleLogEnabled` is on (never by the library).
struct ConsoleLog {
  static std::atomic<bool> isConsoleLogEnabled;
  static void log(std::string_view message);
};

}  // namespace pulsegram
