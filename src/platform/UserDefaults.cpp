#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <openssl/evp.h>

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

/// Renames a damaged file out of the way so that its contents stay available for inspection and
/// the next write doesn't destroy them. Returns the new name, or the empty path on failure.
std::filesystem::path setAside(const std::filesystem::path& file) {
  auto base = file.string() + ".corrupt-" + timestamp();
  std::filesystem::path aside = base;
  std::error_code error;
  for (int attempt = 2; std::filesystem::exists(aside, error) && attempt < 1000; ++attempt) {
    aside = base + "-" + std::to_string(attempt);
  }
  std::filesystem::rename(file, aside, error);
  return error ? std::filesystem::path{} : aside;
}

}  // namespace

// ---- UserDefaults ----

struct UserDefaults::State {
  explicit State(std::function<std::filesystem::path()> locator) : locate(std::move(locator)) {}

  const std::function<std::filesystem::path()> locate;

  std::mutex writeMutex;  // serialises file writes; taken before `mutex`, never while holding it
  std::mutex mutex;       // guards every field below
  bool loaded = false;
  std::filesystem::path file;
  Values values;
  std::uint64_t generation = 0;  // counts changes since loading
  std::uint64_t persisted = 0;   // the generation the file holds
  bool flushScheduled = false;

  /// Reads the file on first use. Requires `mutex`.
  void ensureLoaded(std::vector<std::string>& problems) {
    if (loaded) return;
    loaded = true;
    file = locate();
    values.clear();
    generation = persisted = 0;

    std::string text;
    std::string why;
    FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
      if (errno == ENOENT) return;
      why = posixError("open", file, errno).localizedDescription;
    } else if (int error = readAll(input.get(), text)) {
      why = posixError("read", file, error).localizedDescription;
    } else if (auto decoded = decodeDocument(text, why)) {
      values = std::move(*decoded);
      return;
    }
    input.close();
    auto aside = setAside(file);
    problems.push_back(
        "User defaults file " + file.string() + " could not be read (" + why + "); " +
        (aside.empty() ? std::string("it could not be set aside") : "set aside as " + aside.string()) +
        "; starting with empty defaults.");
  }

  /// Writes the values when they changed since the last write. With `unload`, forgets them
  /// afterwards so that the next use finds and reads the file afresh.
  bool flush(std::vector<std::string>& problems, bool unload = false) {
    std::lock_guard writeLock(writeMutex);
    std::string document;
    std::filesystem::path target;
    std::uint64_t snapshot = 0;
    {
      std::lock_guard lock(mutex);
      if (!loaded) return true;
      if (persisted != generation) {
        document = encodeDocument(values);
        target = file;
        snapshot = generation;
      }
    }
    bool written = true;
    if (!target.empty()) {
      if (auto saved = writeFileAtomically(target, document, 0600); !saved) {
        problems.push_back("User defaults could not be written: " + saved.error().localizedDescription);
        written = false;
      }
    }
    std::lock_guard lock(mutex);
    if (written && snapshot > persisted) persisted = snapshot;
    if (unload) {
      loaded = false;
      values.clear();
      generation = persisted = 0;
    }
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
      strong->flush(problems);
      report(problems);
    });
  }
};

UserDefaults::UserDefaults(std::filesystem::path file)
    : state_(std::make_shared<State>([file = std::move(file)] { return file; })) {}

UserDefaults::UserDefaults(std::function<std::filesystem::path()> locate)
    : state_(std::make_shared<State>(std::move(locate))) {}

UserDefaults::~UserDefaults() {
  (void)synchronize();  // a failed write has been reported; there is no later one to retry it
}

UserDefaults& UserDefaults::standard() {
  static auto* instance =
      new UserDefaults([] { return applicationSupportDirectory() / "UserDefaults.json"; });
  return *instance;
}

void UserDefaults::resetStandard() {
  std::vector<std::string> problems;
  standard().state_->flush(problems, /*unload=*/true);
  report(problems);
}

std::filesystem::path UserDefaults::path() const {
  std::vector<std::string> problems;
  std::filesystem::path file;
  {
    std::lock_guard lock(state_->mutex);
    state_->ensureLoaded(problems);
    file = state_->file;
  }
  report(problems);
  return file;
}

std::optional<DefaultsValue> UserDefaults::value(const std::string& key) const {
  std::vector<std::string> problems;
  std::optional<DefaultsValue> found;
  {
    std::lock_guard lock(state_->mutex);
    state_->ensureLoaded(problems);
    if (auto entry = state_->values.find(key); entry != state_->values.end()) found = entry->second;
  }
  report(problems);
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
    state_->ensureLoaded(problems);
    state_->values.insert_or_assign(key, std::move(value));
    ++state_->generation;
    schedule = !std::exchange(state_->flushScheduled, true);
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
}

void UserDefaults::removeObject(const std::string& key) {
  std::vector<std::string> problems;
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->ensureLoaded(problems);
    if (state_->values.erase(key) > 0) {
      ++state_->generation;
      schedule = !std::exchange(state_->flushScheduled, true);
    }
  }
  report(problems);
  if (schedule) State::scheduleFlush(state_);
}

bool UserDefaults::synchronize() {
  std::vector<std::string> problems;
  bool written = state_->flush(problems);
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
