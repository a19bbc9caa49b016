#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/AppSupport.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"

namespace pulsegram::platform {

// ---- DefaultsValue ----

DefaultsValue DefaultsValue::fromArray(nlohmann::json::array_t items) {
  return DefaultsValue(Collection{nlohmann::json(std::move(items))});
}

DefaultsValue DefaultsValue::fromDictionary(nlohmann::json::object_t entries) {
  return DefaultsValue(Collection{nlohmann::json(std::move(entries))});
}

DefaultsValue::Kind DefaultsValue::kind() const {
  switch (storage_.index()) {
    case 0: return Kind::string;
    case 1: return Kind::date;
    case 2: return Kind::number;
    case 3: return Kind::integer;
    case 4: return Kind::boolean;
    case 5: return Kind::data;
    default: return std::get<Collection>(storage_).json.is_array() ? Kind::array : Kind::dictionary;
  }
}

namespace {

template <class T, class Variant>
std::optional<T> alternative(const Variant& storage) {
  if (const T* held = std::get_if<T>(&storage)) return *held;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DefaultsValue::string() const { return alternative<std::string>(storage_); }
std::optional<TimePoint> DefaultsValue::date() const { return alternative<TimePoint>(storage_); }
std::optional<std::int64_t> DefaultsValue::integer() const { return alternative<std::int64_t>(storage_); }
std::optional<bool> DefaultsValue::boolean() const { return alternative<bool>(storage_); }
std::optional<Bytes> DefaultsValue::data() const { return alternative<Bytes>(storage_); }

std::optional<double> DefaultsValue::number() const {
  if (const auto* whole = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*whole);
  return alternative<double>(storage_);
}

std::optional<nlohmann::json> DefaultsValue::array() const {
  if (kind() != Kind::array) return std::nullopt;
  return std::get<Collection>(storage_).json;
}

std::optional<nlohmann::json> DefaultsValue::dictionary() const {
  if (kind() != Kind::dictionary) return std::nullopt;
  return std::get<Collection>(storage_).json;
}

// ---- the file format ----
//
// {"version": 1, "values": {"<key>": {"type": "<kind>", "value": <value>}, ...}}
// The explicit type keeps text, dates and data apart, which plain JSON would confuse.

namespace {

using Values = std::map<std::string, DefaultsValue>;

constexpr int kFormatVersion = 1;

const char* typeName(DefaultsValue::Kind kind) {
  switch (kind) {
    case DefaultsValue::Kind::string: return "string";
    case DefaultsValue::Kind::date: return "date";
    case DefaultsValue::Kind::number: return "number";
    case DefaultsValue::Kind::integer: return "integer";
    case DefaultsValue::Kind::boolean: return "boolean";
    case DefaultsValue::Kind::data: return "data";
    case DefaultsValue::Kind::array: return "array";
    case DefaultsValue::Kind::dictionary: return "dictionary";
  }
  return "";
}

std::string encodeBase64(const Bytes& data) {
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                               static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::optional<Bytes> decodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes data(text.size() / 4 * 3);
  int length = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) ++padding;
  data.resize(static_cast<std::size_t>(length) - padding);
  return data;
}

nlohmann::json encodeNumber(double number) {
  // JSON has no spelling for these; keep them as text rather than lose them to null.
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  return number;
}

nlohmann::json encodeValue(const DefaultsValue& value) {
  switch (value.kind()) {
    case DefaultsValue::Kind::string: return *value.string();
    case DefaultsValue::Kind::date:
      return std::chrono::duration_cast<std::chrono::nanoseconds>(value.date()->time_since_epoch()).count();
    case DefaultsValue::Kind::number: return encodeNumber(*value.number());
    case DefaultsValue::Kind::integer: return *value.integer();
    case DefaultsValue::Kind::boolean: return *value.boolean();
    case DefaultsValue::Kind::data: return encodeBase64(*value.data());
    case DefaultsValue::Kind::array: return *value.array();
    case DefaultsValue::Kind::dictionary: return *value.dictionary();
  }
  return nullptr;
}

std::string encodeDocument(const Values& values) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [key, value] : values) {
    entries[key] = {{"type", typeName(value.kind())}, {"value", encodeValue(value)}};
  }
  nlohmann::json document = {{"version", kFormatVersion}, {"values", std::move(entries)}};
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<DefaultsValue> decodeValue(const std::string& type, const nlohmann::json& value) {
  if (type == "string" && value.is_string()) return DefaultsValue(value.get<std::string>());
  if (type == "date") {
    auto nanoseconds = wholeNumber(value);
    if (!nanoseconds) return std::nullopt;
    return DefaultsValue(
        TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(*nanoseconds))));
  }
  if (type == "number") {
    if (value.is_number()) return DefaultsValue(value.get<double>());
    if (value == "NaN") return DefaultsValue(std::numeric_limits<double>::quiet_NaN());
    if (value == "Infinity") return DefaultsValue(std::numeric_limits<double>::infinity());
    if (value == "-Infinity") return DefaultsValue(-std::numeric_limits<double>::infinity());
    return std::nullopt;
  }
  if (type == "integer") {
    auto number = wholeNumber(value);
    if (!number) return std::nullopt;
    return DefaultsValue(*number);
  }
  if (type == "boolean" && value.is_boolean()) return DefaultsValue(value.get<bool>());
  if (type == "data" && value.is_string()) {
    auto data = decodeBase64(value.get<std::string>());
    if (!data) return std::nullopt;
    return DefaultsValue(std::move(*data));
  }
  if (type == "array" && value.is_array())
    return DefaultsValue::fromArray(value.get<nlohmann::json::array_t>());
  if (type == "dictionary" && value.is_object()) {
    return DefaultsValue::fromDictionary(value.get<nlohmann::json::object_t>());
  }
  return std::nullopt;
}

/// The values of a document, or nullopt with `why` set when it isn't one.
std::optional<Values> decodeDocument(const std::string& text, std::string& why) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    why = "not JSON";
    return std::nullopt;
  }
  if (!document.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  auto version = document.find("version");
  if (version == document.end() || !version->is_number_integer() || *version != kFormatVersion) {
    why = "unknown format version";
    return std::nullopt;
  }
  auto entries = document.find("values");
  if (entries == document.end() || !entries->is_object()) {
    why = "no \"values\" object";
    return std::nullopt;
  }
  Values values;
  for (const auto& [key, entry] : entries->items()) {
    std::optional<DefaultsValue> value;
    if (entry.is_object()) {
      auto type = entry.find("type");
      auto stored = entry.find("value");
      if (type != entry.end() && type->is_string() && stored != entry.end()) {
        value = decodeValue(type->get<std::string>(), *stored);
      }
    }
    if (!value) {
      why = "malformed value under key \"" + key + "\"";
      return std::nullopt;
    }
    values.insert_or_assign(key, std::move(*value));
  }
  return values;
}

}  // namespace

std::optional<std::map<std::string, DefaultsValue>> decodeDefaultsDocument(std::string_view text,
                                                                           std::string& why) {
  return decodeDocument(std::string(text), why);
}

namespace {

// ---- problem reporting ----

struct Reporting {
  static constexpr std::size_t kKeptProblems = 16;
  std::mutex mutex;  // guards reporter and pending
  UserDefaults::ProblemReporter reporter;
  std::deque<std::string> pending;  // problems met while no reporter was installed
};

Reporting& reporting() {
  static auto* instance = new Reporting;
  return *instance;
}

void report(std::vector<std::string>& problems) {
  if (problems.empty()) return;
  UserDefaults::ProblemReporter reporter;
  {
    std::lock_guard lock(reporting().mutex);
    if (!reporting().reporter) {
      for (auto& problem : problems) {
        if (reporting().pending.size() < Reporting::kKeptProblems) {
          reporting().pending.push_back(std::move(problem));
        }
      }
      problems.clear();
      return;
    }
    reporter = reporting().reporter;
  }
  for (const auto& problem : problems) reporter(problem);
  problems.clear();
}

std::string timestamp() {
  auto seconds = std::chrono::system_clock::to_time_t(now());
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// ---- damaged files set aside ----

/// How many copies of damaged files are kept beside the defaults file, the newest ones.
constexpr std::size_t kKeptCorruptCopies = 2;

/// A damaged file set aside as "<file>.corrupt-<UTC time>[-<attempt>]".
struct CorruptCopy {
  std::filesystem::path path;
  std::string stamp;  // the UTC time, "YYYYMMDDTHHMMSSZ"
  int attempt = 1;    // the number after the time when several were set aside in one second
  bool newerThan(const CorruptCopy& other) const {
    return stamp != other.stamp ? stamp > other.stamp : attempt > other.attempt;
  }
};

std::optional<CorruptCopy> parseCorruptCopy(const std::filesystem::path& path, const std::string& prefix) {
  const std::string name = path.filename().string();
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  constexpr std::size_t kStampLength = std::string_view("YYYYMMDDTHHMMSSZ").size();
  if (rest.size() < kStampLength) return std::nullopt;
  CorruptCopy copy{path, std::string(rest.substr(0, kStampLength))};
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const char c = copy.stamp[i];
    const bool expected = i == 8 ? c == 'T' : i == kStampLength - 1 ? c == 'Z' : (c >= '0' && c <= '9');
    if (!expected) return std::nullopt;
  }
  rest.remove_prefix(kStampLength);
  if (rest.empty()) return copy;
  if (rest.front() != '-' || rest.size() < 2 || rest.size() > 7) return std::nullopt;
  copy.attempt = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    copy.attempt = copy.attempt * 10 + (c - '0');
  }
  return copy;
}

/// The damaged copies of `file` set aside so far. Unreadable directories list none.
std::vector<CorruptCopy> corruptCopiesOf(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + ".corrupt-";
  auto directory = file.parent_path();
  if (directory.empty()) directory = ".";
  std::vector<CorruptCopy> copies;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (auto copy = parseCorruptCopy(entries->path(), prefix)) copies.push_back(std::move(*copy));
  }
  return copies;
}

/// Deletes all but the newest copies of damaged files beside `file`, so that damage met again
/// and again can't fill the disk: `kept` (the copy just made, if any) and the newest others, up
/// to kKeptCorruptCopies in all.
void pruneCorruptCopies(const std::filesystem::path& file, const std::filesystem::path& kept) {
  auto copies = corruptCopiesOf(file);
  std::erase_if(copies, [&](const CorruptCopy& copy) { return copy.path == kept; });
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.newerThan(b); });
  const std::size_t others = kept.empty() ? kKeptCorruptCopies : kKeptCorruptCopies - 1;
  for (std::size_t i = others; i < copies.size(); ++i) {
    std::error_code error;
    // Best effort: a copy that stays (another process removed it first, or it can't be removed)
    // costs disk space only, and the next damaged file tries again.
    (void)std::filesystem::remove(copies[i].path, error);
  }
}

/// Renames a damaged file out of the way so that its contents stay available for inspection and
/// the next write doesn't destroy them, under a name that sorts after every earlier copy of the
/// same second, then deletes the older copies beyond the newest few. Returns the new name, or
/// the empty path on failure. Callers hold the lock file, so no other process sets aside at once.
std::filesystem::path setAside(const std::filesystem::path& file) {
  const auto stamp = timestamp();
  int attempt = 1;
  for (const auto& copy : corruptCopiesOf(file)) {
    if (copy.stamp == stamp) attempt = std::max(attempt, copy.attempt + 1);
  }
  const auto base = file.string() + ".corrupt-" + stamp;
  auto nameFor = [&](int number) {
    return std::filesystem::path(number == 1 ? base : base + "-" + std::to_string(number));
  };
  std::filesystem::path aside = nameFor(attempt);
  std::error_code error;
  for (int tries = 0; std::filesystem::exists(aside, error) && tries < 1000; ++tries) {
    aside = nameFor(++attempt);
  }
  std::filesystem::rename(file, aside, error);
  if (error) aside.clear();
  pruneCorruptCopies(file, aside);
  return aside;
}

/// The values in `file`: none when it doesn't exist; nullopt with `why` set when it can't be read
/// as a document, and `failedToRead` set too when opening or reading it failed.
std::optional<Values> readDocument(const std::filesystem::path& file, std::string& why, bool& failedToRead) {
  failedToRead = false;
  std::string text;
  FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) {
    if (errno == ENOENT) return Values{};
    failedToRead = true;
    why = posixError("open", file, errno).localizedDescription;
    return std::nullopt;
  }
  if (int error = readAll(input.get(), text)) {
    failedToRead = true;
    why = posixError("read", file, error).localizedDescription;
    return std::nullopt;
  }
  return decodeDocument(text, why);
}

/// The exclusive lock that every process takes on "<file>.lock" to set aside or replace `file`.
/// Released when destroyed.
class FileLock {
 public:
  /// Opens (creating it, 0600) the lock file of `file` and takes the lock, waiting for it when
  /// `wait`. Returns the failure, if any (without `wait`, also that another holds the lock).
  std::optional<Error> acquire(const std::filesystem::path& file, bool wait) {
    const std::filesystem::path path = file.string() + ".lock";
    // Opened for reading only: flock needs no more, and a lock file that some umask made
    // read-only still serves.
    descriptor_ = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!descriptor_.valid()) return posixError("open", path, errno);
    while (::flock(descriptor_.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        release();
        return posixError("lock", path, error);
      }
    }
    return std::nullopt;
  }

  void release() {
    // Closing releases the lock even when the close fails, and nothing was written through the
    // descriptor, so the result tells nothing.
    (void)descriptor_.close();
  }

 private:
  FileDescriptor descriptor_;
};

/// Sets aside the damaged `file` (see setAside); returns the problem to report. Requires its lock.
std::string setAsideDamaged(const std::filesystem::path& file, const std::string& why) {
  auto aside = setAside(file);
  return "User defaults file " + file.string() + " could not be read (" + why + "); " +
         (aside.empty() ? std::string("it could not be set aside") : "set aside as " + aside.string()) +
         "; starting with empty defaults.";
}

/// One change this process made to a key and has not written yet.
struct Step {
  std::optional<DefaultsValue> value;  // without `update`: the value set, or nullopt for a removal
  UserDefaults::Update update;         // set: made again over the value read at the write
  std::uint64_t sequence = 0;          // when it was made, counted by State::changes
};

/// The changes of one key not written yet, in order: a set or removal replaces every earlier
/// one, updates go on top.
struct Change {
  std::vector<Step> steps;
};

using Changes = std::map<std::string, Change>;

void applyChanges(Values& values, const Changes& changes) {
  for (const auto& [key, change] : changes) {
    for (const auto& step : change.steps) {
      auto value = step.value;
      if (step.update) {
        auto found = values.find(key);
        value = step.update(found == values.end() ? std::nullopt : std::optional(found->second));
      }
      if (value) {
        values.insert_or_assign(key, std::move(*value));
      } else {
        values.erase(key);
      }
    }
  }
}

}  // namespace

// ---- UserDefaults ----
//
// Several processes of one application may use the same file. Each keeps, besides its values,
// the changes it has made since its last successful write, one per key. A write takes an
// exclusive flock on "<file>.lock", reads the file afresh, applies only those changes to what it
// read, replaces the file atomically and releases the lock; so a process never writes back
// another's keys as it last saw them. Afterwards its values are what it read with its unwritten
// changes on top. Reading needs no lock (the file is only ever replaced whole); a damaged file is
// set aside only under the lock, so that a good document another process has just written is
// never taken for it.

struct UserDefaults::State {
  explicit State(std::function<std::filesystem::path()> locator) : locate(std::move(locator)) {}

  const std::function<std::filesystem::path()> locate;

  std::mutex writeMutex;  // serialises this process's writes; taken before `mutex`, never while holding it
  std::mutex mutex;       // guards every field below
  bool loaded = false;
  std::filesystem::path file;
  Values values;              // what the file held when last read, with `pending` applied
  Changes pending;            // changes not yet written, the latest one of each key
  std::uint64_t changes = 0;  // counts changes since loading; numbers them in `pending`
  bool damaged = false;       // the file couldn't be read when loading; the next write sets it aside
  bool flushScheduled = false;

  /// Reads the file on first use. Returns true when the caller must schedule a write (to set a
  /// damaged file aside). Requires `mutex`.
  [[nodiscard]] bool ensureLoaded(std::vector<std::string>& problems) {
    if (loaded) return false;
    loaded = true;
    file = locate();
    values.clear();
    pending.clear();
    changes = 0;
    damaged = false;

    std::string why;
    bool failedToRead = false;  // set aside all the same, as an unreadable file
    if (auto read = readDocument(file, why, failedToRead)) {
      values = std::move(*read);
      return false;
    }
    // Another process may be replacing the file at this moment; its new document must not be
    // what gets set aside. So that happens only under the lock: here if it is free (never
    // waiting for it on the caller's thread), else by a write on the background queue, which
    // finds the file as that process left it.
    if (FileLock lock; !lock.acquire(file, /*wait=*/false)) {
      if (auto again = readDocument(file, why, failedToRead)) {
        values = std::move(*again);
      } else {
        problems.push_back(setAsideDamaged(file, why));
      }
      return false;
    }
    damaged = true;
    return !std::exchange(flushScheduled, true);
  }

  /// Records a change of `key`, made to `values` already. Returns true when the caller must
  /// schedule a write. Requires `mutex`.
  [[nodiscard]] bool record(const std::string& key, std::optional<DefaultsValue> value,
                            UserDefaults::Update update = {}) {
    auto& steps = pending[key].steps;
    if (!update) steps.clear();  // a set or removal makes every earlier change moot
    steps.push_back(Step{std::move(value), std::move(update), ++changes});
    return !std::exchange(flushScheduled, true);
  }

  /// What a flush does besides writing the changes not yet written.
  enum class Then {
    nothing,
    refresh,  // with nothing to write, takes in what the file holds now
    unload,   // forgets the values, so that the next use finds and reads the file afresh
  };

  /// Writes the changes not yet written, if any; see Then for the rest. Returns false when the
  /// write failed.
  bool flush(std::vector<std::string>& problems, Then then) {
    std::lock_guard writeLock(writeMutex);
    std::filesystem::path target;
    Changes snapshot;
    bool toWrite = false;
    bool damagedWhenLoaded = false;
    {
      std::lock_guard lock(mutex);
      if (!loaded) return true;
      target = file;
      toWrite = !pending.empty() || damaged;
      if (toWrite) snapshot = pending;
      damagedWhenLoaded = damaged;
    }
    bool written = true;
    if (toWrite) {
      written = write(target, snapshot, damagedWhenLoaded, problems);
    } else if (then == Then::refresh) {
      // The file is only ever replaced whole, so reading it needs no lock. One that can't be
      // read as a document leaves the values as they are; the next write deals with it.
      std::string why;
      bool failedToRead = false;
      if (auto onDisk = readDocument(target, why, failedToRead)) {
        std::lock_guard lock(mutex);
        applyChanges(*onDisk, pending);
        values = std::move(*onDisk);
      }
    }
    if (then == Then::unload) {
      std::lock_guard lock(mutex);
      loaded = false;
      values.clear();
      pending.clear();
      changes = 0;
      damaged = false;
    }
    return written;
  }

  /// Under the lock file: reads `target`, applies `snapshot` to it, writes the result when it
  /// differs, and takes what the file held into `values`. A file that isn't a document is set
  /// aside; one that can't be opened or read only when `damagedWhenLoaded` (loading would have
  /// set it aside), else the write fails: a passing fault must not cost the other keys. Requires
  /// `writeMutex`, not `mutex`.
  bool write(const std::filesystem::path& target, const Changes& snapshot, bool damagedWhenLoaded,
             std::vector<std::string>& problems) {
    FileLock fileLock;
    if (auto failure = fileLock.acquire(target, /*wait=*/true)) {
      problems.push_back("User defaults could not be written: " + failure->localizedDescription);
      return false;
    }

    std::string why;
    bool failedToRead = false;
    auto onDisk = readDocument(target, why, failedToRead);
    if (!onDisk && failedToRead && !damagedWhenLoaded) {
      problems.push_back("User defaults could not be written: " + why);
      return false;
    }
    if (!onDisk) {
      problems.push_back(setAsideDamaged(target, why));
      onDisk.emplace();
    }
    Values merged = *onDisk;
    applyChanges(merged, snapshot);
    bool written = true;
    if (merged != *onDisk) {
      if (auto saved = writeFileAtomically(target, encodeDocument(merged), 0600); !saved) {
        problems.push_back("User defaults could not be written: " + saved.error().localizedDescription);
        written = false;
      }
    }
    fileLock.release();

    std::lock_guard lock(mutex);
    damaged = false;
    // What the file holds now, as far as this process knows, with its own newer changes on top
    // (and, after a failed write, all of them: they stay pending for the next).
    if (written) {
      // What was written is in the file now: only the steps made since stay pending.
      for (const auto& [key, change] : snapshot) {
        auto entry = pending.find(key);
        if (entry == pending.end() || change.steps.empty()) continue;
        const auto last = change.steps.back().sequence;
        std::erase_if(entry->second.steps, [&](const Step& step) { return step.sequence <= last; });
        if (entry->second.steps.empty()) pending.erase(entry);
      }
    }
    Values fresh = written ? std::move(merged) : std::move(*onDisk);
    applyChanges(fresh, pending);
    values = std::move(fresh);
    return written;
  }

  /// Writes the values soon on the global background queue, unless the state is gone by then.
  static void scheduleFlush(const std::shared_ptr<State>& state) {
    DispatchQueue::globalBackground()->async([weak = std::weak_ptr(state)] {
      auto strong = weak.lock();
      if (!strong) return;
      {
        std::lock_guard lock(strong->mutex);
        strong->flushScheduled = false;
      }
      std::vector<std::string> problems;
      // A failed write is in `problems`, and its changes stay pending for the next write.
      (void)strong->flush(problems, Then::nothing);
      report(problems);
    });
  }
};

UserDefaults::UserDefaults(std::filesystem::path file)
    : state_(std::make_shared<State>([file = std::move(file)] { return file; })) {}

UserDefaults::UserDefaults(std::function<std::filesystem::path()> locate)
    : state_(std::make_shared<State>(std::move(locate))) {}

UserDefaults::~UserDefaults() {
  std::vector<std::string> problems;
  // A failed write is in `problems`; there is no later one to retry it.
  (void)state_->flush(problems, State::Then::nothing);
  report(problems);
}

UserDefaults& UserDefaults::standard() {
  static auto* instance =
      new UserDefaults([] { return applicationSupportDirectory() / "UserDefaults.json"; });
  return *instance;
}

void UserDefaults::resetStandard() {
  std::vector<std::string> problems;
  // A failed write is in `problems`; its changes are forgotten with the rest, as documented.
  (void)standard().state_->flush(problems, State::Then::unload);
  report(problems);
}

void UserDefaults::discardStandard() {
  auto& state = *standard().state_;
  // After any write in progress; a write scheduled for later finds nothing loaded and writes nothing.
  std::lock_guard writeLock(state.writeMutex);
  std::lock_guard lock(state.mutex);
  state.loaded = false;
  state.values.clear();
  state.pending.clear();
  state.changes = 0;
  state.damaged = false;
}

std::filesystem::path UserDefaults::path() const {
  std::filesystem::path file;
  std::vector<std::string> problems;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    schedule = state_->ensureLoaded(problems);
    file = state_->file;
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
  return file;
}

std::optional<DefaultsValue> UserDefaults::value(const std::string& key) const {
  std::optional<DefaultsValue> found;
  std::vector<std::string> problems;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    schedule = state_->ensureLoaded(problems);
    if (auto entry = state_->values.find(key); entry != state_->values.end()) found = entry->second;
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
  return found;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  auto found = value(key);
  return found ? found->string() : std::nullopt;
}

std::optional<TimePoint> UserDefaults::date(const std::string& key) const {
  auto found = value(key);
  return found ? found->date() : std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& key) const {
  auto found = value(key);
  return found ? found->number() : std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
  auto found = value(key);
  return found ? found->integer() : std::nullopt;
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
  auto found = value(key);
  return found ? found->boolean() : std::nullopt;
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
  auto found = value(key);
  return found ? found->data() : std::nullopt;
}

std::optional<nlohmann::json> UserDefaults::array(const std::string& key) const {
  auto found = value(key);
  return found ? found->array() : std::nullopt;
}

std::optional<nlohmann::json> UserDefaults::dictionary(const std::string& key) const {
  auto found = value(key);
  return found ? found->dictionary() : std::nullopt;
}

void UserDefaults::set(DefaultsValue value, const std::string& key) {
  std::vector<std::string> problems;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    schedule = state_->ensureLoaded(problems);
    state_->values.insert_or_assign(key, value);
    schedule = state_->record(key, std::move(value)) || schedule;
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
}

void UserDefaults::update(const std::string& key, Update update) {
  std::vector<std::string> problems;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    schedule = state_->ensureLoaded(problems);
    auto found = state_->values.find(key);
    auto updated = update(found == state_->values.end() ? std::nullopt : std::optional(found->second));
    if (updated) {
      state_->values.insert_or_assign(key, *updated);
    } else {
      state_->values.erase(key);
    }
    schedule = state_->record(key, std::nullopt, std::move(update)) || schedule;
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
}

void UserDefaults::removeObject(const std::string& key) {
  std::vector<std::string> problems;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    schedule = state_->ensureLoaded(problems);
    state_->values.erase(key);
    // Recorded even when this process doesn't hold the key: another one may have written it
    // since this one last read the file.
    schedule = state_->record(key, std::nullopt) || schedule;
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
}

bool UserDefaults::synchronize() {
  std::vector<std::string> problems;
  bool written = state_->flush(problems, State::Then::refresh);
  report(problems);
  return written;
}

void UserDefaults::setProblemReporter(ProblemReporter reporter) {
  std::deque<std::string> pending;
  {
    std::lock_guard lock(reporting().mutex);
    reporting().reporter = reporter;
    if (reporter) pending.swap(reporting().pending);
  }
  for (const auto& problem : pending) reporter(problem);
}

}  // namespace pulsegram::platform
