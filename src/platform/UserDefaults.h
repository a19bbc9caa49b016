#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"

namespace pulsegram::platform {

/// Raw bytes, as kept under the user defaults' "data" type.
using Bytes = std::vector<std::uint8_t>;

/// One typed value of the user defaults: text, date, number (double or 64-bit integer), boolean,
/// raw data, or a JSON array or dictionary. A value type; copies are independent.
class DefaultsValue {
 public:
  enum class Kind { string, date, number, integer, boolean, data, array, dictionary };

  DefaultsValue(std::string text) : storage_(std::move(text)) {}
  DefaultsValue(const char* text) : storage_(std::string(text)) {}
  DefaultsValue(TimePoint date) : storage_(date) {}
  DefaultsValue(double number) : storage_(number) {}
  /// Any integer that fits in 64 signed bits (unsigned 64-bit types are refused at compile time).
  template <class T>
  requires std::integral<T> &&
      (!std::same_as<T, bool>)&&(!std::same_as<T, char>)&&(std::signed_integral<T> ||
                                                           sizeof(T) < sizeof(std::int64_t))
          DefaultsValue(T number)
      : storage_(static_cast<std::int64_t>(number)) {}
  DefaultsValue(bool flag) : storage_(flag) {}
  DefaultsValue(Bytes data) : storage_(std::move(data)) {}
  static DefaultsValue fromArray(nlohmann::json::array_t items);
  static DefaultsValue fromDictionary(nlohmann::json::object_t entries);

  Kind kind() const;

  /// Each getter answers only for its own kind, except `number`, which answers for both numeric
  /// kinds (an integer as a double).
  std::optional<std::string> string() const;
  std::optional<TimePoint> date() const;
  std::optional<double> number() const;
  std::optional<std::int64_t> integer() const;
  std::optional<bool> boolean() const;
  std::optional<Bytes> data() const;
  std::optional<nlohmann::json> array() const;       // a JSON array
  std::optional<nlohmann::json> dictionary() const;  // a JSON object

  friend bool operator==(const DefaultsValue&, const DefaultsValue&) = default;

 private:
  struct Collection {
    nlohmann::json json;  // always an array or an object
    friend bool operator==(const Collection&, const Collection&) = default;
  };
  explicit DefaultsValue(Collection collection) : storage_(std::move(collection)) {}

  std::variant<std::string, TimePoint, double, std::int64_t, bool, Bytes, Collection> storage_;
};

/// The values held by `text`, a defaults file's contents, as reading the file takes them; nullopt
/// with `why` set when the text isn't such a document. Never throws except std::bad_alloc.
std::optional<std::map<std::string, DefaultsValue>> decodeDefaultsDocument(std::string_view text,
                                                                           std::string& why);

/// A persistent dictionary of typed values by key: one JSON document on disk.
///
/// `set` and `removeObject` change memory at once and schedule a write on the global background
/// queue; `synchronize` writes now. Every write replaces the file atomically (see
/// writeFileAtomically), so a crash leaves the previous complete document. Text must be UTF-8:
/// invalid sequences are written as U+FFFD; non-finite numbers inside arrays and dictionaries are
/// written as null. All operations are thread-safe and never throw.
///
/// Several processes may keep defaults in the same file. A write holds an exclusive flock on
/// "<file>.lock" (created beside the file, 0600) while it reads the file afresh, applies the keys
/// this instance set or removed since its last successful write, and replaces the file; so keys
/// that other processes wrote meanwhile stay. After each write, each `synchronize` and when
/// loading, the values of the keys this instance has not changed since are what the file held.
/// Only writes wait for the lock: `set`, `removeObject` and the getters never do.
///
/// A file that can't be read as such a document is renamed to "<file>.corrupt-<UTC time>",
/// reported through the problem reporter, and the defaults start empty; only the two newest such
/// copies are kept. The renaming happens under the lock too: when another process holds it at
/// loading, a write on the background queue renames the file if it is still damaged by then.
class UserDefaults {
 public:
  /// The process-wide defaults, in "UserDefaults.json" of the application-support directory as
  /// it is on first use of this instance (tests and hosts may set the directory before that).
  /// Lives until the process ends; values set but not yet synchronized may be lost at exit.
  static UserDefaults& standard();

  /// Writes the standard defaults' pending changes and makes them find their file afresh in the
  /// application-support directory on next use. For tests and hosts that change that directory;
  /// call it while no other thread uses the standard defaults.
  static void resetStandard();

  /// Forgets the standard defaults' values and unwritten changes without writing anything (their
  /// file is being deleted); the next use reads the file afresh.
  static void discardStandard();

  /// Defaults kept in `file` (its directory must exist when writing), read on first use.
  explicit UserDefaults(std::filesystem::path file);
  /// Writes pending changes.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  /// The file these defaults are kept in.
  std::filesystem::path path() const;

  /// The value under `key`, or nullopt when there is none.
  std::optional<DefaultsValue> value(const std::string& key) const;

  /// The value under `key` when it has the getter's kind (see DefaultsValue), else nullopt.
  std::optional<std::string> string(const std::string& key) const;
  std::optional<TimePoint> date(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<Bytes> data(const std::string& key) const;
  std::optional<nlohmann::json> array(const std::string& key) const;
  std::optional<nlohmann::json> dictionary(const std::string& key) const;

  /// Stores `value` under `key`, replacing what was there.
  void set(DefaultsValue value, const std::string& key);

  /// Removes the value under `key`, if any.
  void removeObject(const std::string& key);

  /// What `update` makes of a key's value (none: absent); none removes the key.
  using Update = std::function<std::optional<DefaultsValue>(const std::optional<DefaultsValue>& current)>;

  /// Replaces the value under `key` by what `update` makes of it, now in memory, and again at
  /// the write over what the file holds then: so another process's change of the same key,
  /// written meanwhile, is merged rather than lost. `update` runs under the defaults' locks and
  /// must not call back into them.
  void update(const std::string& key, Update update);

  /// Writes every change made so far to the file and waits for it (and for other processes'
  /// writes to the same file); then the values of the keys not changed since are what the file
  /// holds, with what other processes wrote. Returns false (and reports the problem) when the
  /// write failed; the values stay in memory and a later write retries.
  [[nodiscard]] bool synchronize();

  /// Receives a one-line description of each problem: a damaged file set aside, a failed write.
  using ProblemReporter = std::function<void(const std::string& problem)>;

  /// Installs the problem reporter (empty removes it). Problems found while none is installed
  /// are kept (the first 16) and handed to the next reporter installed. The reporter is called
  /// without any lock held, on the thread that met the problem.
  static void setProblemReporter(ProblemReporter reporter);

 private:
  struct State;
  explicit UserDefaults(std::function<std::filesystem::path()> locate);

  std::shared_ptr<State> state_;  // shared with pending background writes
};

}  // namespace pulsegram::platform
