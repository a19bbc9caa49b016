#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pulsegram::collector {

struct RecordedRequest;
struct Reply;

/// What the collector's debug view shows: the latest requests with the answers they got, each
/// numbered, bodies decoded, and a request sent again (same endpoint and "idempotencyId")
/// pointing at the first one. Bounded: the oldest entries go past `kMaxEntries`, and a body is
/// kept up to `kMaxBodyBytes`. Thread-safe.
class DebugLog {
 public:
  static constexpr std::size_t kMaxEntries = 2000;
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

  void append(const RecordedRequest& request, const Reply& reply);

  /// {"latest": the newest number, "requests": [entries numbered above `since`, oldest first,
  /// at most `limit`]}. An entry: {"seq", "time" (milliseconds since 1970), "method", "path",
  /// "endpoint", "answer": {"connection": "answer"|"drop"|"truncate", "status", "delayMs"},
  /// "size", "idempotencyId", "duplicateOf" (the first entry's number, for a request sent
  /// again), and "body" (its JSON) or "bodyText" (when it isn't JSON), "bodyCut" when cut}.
  nlohmann::json since(std::uint64_t since, std::size_t limit) const;

  enum class Form {
    object,  ///< the JSON object `since` gives
    lines,   ///< {"latest": N} on a line, then each entry on a line of its own
  };

  /// The same as `since`, already written out as JSON text (bytes that aren't UTF-8 replaced),
  /// as one object or as lines (which a reader can take in one entry at a time: JSON text holds
  /// no line break outside its strings, and those are escaped). Each entry is written once,
  /// when it arrives, so that a page asking again and again costs a copy of the texts rather
  /// than a copy of every body's tree.
  std::string sinceText(std::uint64_t since, std::size_t limit, Form form = Form::object) const;

  std::uint64_t latest() const;

  /// Waits until an entry newer than `seen` exists (or the log is cleared), or `timeout` passes,
  /// and returns the newest number; nullopt once `stop` was called.
  std::optional<std::uint64_t> waitForNewer(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  /// Waits for `duration` unless `stop` is called first; false when stopped.
  bool pause(std::chrono::milliseconds duration) const;

  /// Forgets every entry (numbers go on counting).
  void clear();

  /// `stop` wakes and ends every wait, now and until `start`.
  void start();
  void stop();

 private:
  using Text = std::shared_ptr<const std::string>;

  /// The texts of the entries numbered above `since` (at most `limit`) and the newest number.
  std::vector<Text> textsSince(std::uint64_t since, std::size_t limit, std::uint64_t& latest) const;

  struct Entry {
    std::uint64_t seq;
    Text text;                 // the entry as JSON text, shared with answers
    std::string duplicateKey;  // endpoint + idempotency id; empty without one
  };

  mutable std::mutex mutex_;  // guards every field below
  mutable std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::map<std::string, std::uint64_t> firstByKey_;
  std::uint64_t latest_ = 0;
  std::uint64_t clears_ = 0;
  bool stopped_ = true;
};

}  // namespace pulsegram::collector
