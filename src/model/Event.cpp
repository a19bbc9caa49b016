/*
 * Builds logged events (a new id, the repaired name, the current time and optionally typed
 * parameters), renders them as a JSON dictionary, and packs them into a binary journal record.
 * Events are turned into records with `recordSize` and `writeRecord`, and turned back with
 * `fromRecord`. `RecordWriter` turns a record straight into the same compact JSON text that
 * `renderedParams` gives. The caller must give `writeRecord` a buffer of at least `recordSize()`
 * bytes, so the two must count the same fields. Every reader of a record rejects the whole record
 * when it is short, has the wrong version or type byte, or has bytes left over.
 */
#include "model/Event.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "model/DateViewModel.h"
#include "platform/Clock.h"
#include "platform/Uuid.h"
#include "support/Utf8.h"

namespace pulsegram {

Event::Event(std::string_view name)
    : eventId_(platform::newUuidString()), name_(repairUtf8(name)), loggedAtTime_(platform::now()) {}

Event::Event(std::string eventId, std::string name, Date loggedAtTime)
    : eventId_(std::move(eventId)), name_(std::move(name)), loggedAtTime_(loggedAtTime) {}

Event Event::make(std::string_view name) { return Event(name); }

// Parameters keep the dictionary's iteration order. The first value that cannot be typed ends the
// call, and the partly built event is dropped.
Result<Event, AttributeDataTypeError> Event::make(std::string_view name, const Parameters& parameters) {
  Event event(name);
  std::vector<EventParameter> typed;
  typed.reserve(parameters.size());
  for (const auto& [key, value] : parameters) {
    auto attributeValue = AttributeValue::make(value);
    if (!attributeValue) return attributeValue.error();
    typed.emplace_back(key, std::move(attributeValue).value());
  }
  // An empty dictionary still sets an empty list, so the dictionary form has "parameters": []
  // rather than no key.
  event.parameters_ = std::move(typed);
  return event;
}

nlohmann::json Event::params() const {
  // nlohmann::json objects keep their keys sorted, so the dump order is eventId, loggedAtTime,
  // name, parameters; `RecordWriter::append` writes its keys in this same order.
  nlohmann::json dictionary = {
      {"eventId", eventId_},
      {"name", name_},
      {"loggedAtTime", DateViewModel(loggedAtTime_).isoString()},
  };
  if (parameters_) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& parameter : *parameters_) list.push_back(parameter.params());
    dictionary["parameters"] = std::move(list);
  }
  return dictionary;
}

// dump(-1) gives compact text, and ensure_ascii false leaves non-ASCII as UTF-8. The replace
// handler turns invalid UTF-8 into U+FFFD instead of throwing.
std::string Event::renderedParams() const {
  // Every text was repaired when the event was made; replacing is only a last guard.
  return params().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The record: a version byte, a flags byte (1: has parameters), the time in the clock's ticks,
// the id and name, then per parameter its key, its type and its value. Texts are a 32-bit
// length and the bytes; numbers are in the machine's byte order.
namespace {

constexpr std::uint8_t kRecordVersion = 1;
constexpr std::uint8_t kHasParameters = 1;

// Writes through a cursor that is never bounds-checked, so the caller's buffer must already be
// large enough. Each `put` advances by sizeof of the argument's type, so the casts at the call
// sites fix the record's layout.
class Writer {
 public:
  explicit Writer(std::byte* out) : out_(out) {}
  template <class T>
  void put(T value) {
    // memcpy copies the bytes in the machine's order with no alignment requirement on `out_`.
    std::memcpy(out_, &value, sizeof value);
    out_ += sizeof value;
  }
  void text(std::string_view value) {
    // The 32-bit length prefix is what `kTextOverhead` counts in `recordSize`.
    put(static_cast<std::uint32_t>(value.size()));
    std::memcpy(out_, value.data(), value.size());
    out_ += value.size();
  }

 private:
  std::byte* out_;
};

// Consumes a record front to back. Each read first checks how many bytes remain and returns false
// instead of reading past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> in) : in_(in) {}
  template <class T>
  bool get(T& value) {
    if (in_.size() < sizeof value) return false;
    std::memcpy(&value, in_.data(), sizeof value);
    in_ = in_.subspan(sizeof value);
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t size = 0;
    // A stored length larger than the bytes that remain makes the read fail, so a damaged length
    // cannot over-read.
    if (!get(size) || in_.size() < size) return false;
    value.assign(reinterpret_cast<const char*>(in_.data()), size);
    in_ = in_.subspan(size);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::span<const std::byte> in_;
};

constexpr std::size_t kTextOverhead = sizeof(std::uint32_t);

}  // namespace

std::size_t Event::recordSize() const {
  // The 2 counts the version and flags bytes, followed by the ticks and the two length-prefixed
  // texts. Example with an 8-byte rep, a 36-byte id and the name "open": 2 + 8 + 8 + 36 + 4 = 58.
  std::size_t size = 2 + sizeof(Date::rep) + kTextOverhead * 2 + eventId_.size() + name_.size();
  if (parameters_) {
    // The parameter count. One number parameter with key "n" then adds 4 + 1 + 1 + 8 = 14 bytes,
    // so 18 in all with the count.
    size += sizeof(std::uint32_t);
    for (const auto& parameter : *parameters_) {
      const auto& value = parameter.value();
      // The + 1 is the type byte written by `writeRecord`.
      size += kTextOverhead + parameter.attributeName().size() + 1;
      if (value.stringValue()) size += kTextOverhead + value.stringValue()->size();
      if (value.numberValue()) size += sizeof(double);
      if (value.booleanValue()) size += 1;
    }
  }
  return size;
}

void Event::writeRecord(std::byte* out) const {
  Writer writer(out);
  writer.put(kRecordVersion);
  // The flag tells "no parameters" apart from an empty list. A set flag with a count of 0 reads
  // back as an empty list.
  writer.put(static_cast<std::uint8_t>(parameters_ ? kHasParameters : 0));
  // Raw ticks of the clock's duration. They read back correctly only with the same `Date`
  // representation.
  writer.put(loggedAtTime_.time_since_epoch().count());
  writer.text(eventId_);
  writer.text(name_);
  if (!parameters_) return;
  writer.put(static_cast<std::uint32_t>(parameters_->size()));
  for (const auto& parameter : *parameters_) {
    const auto& value = parameter.value();
    writer.text(parameter.attributeName());
    writer.put(static_cast<std::uint8_t>(value.valueType()));
    // The reader chooses the payload by the type byte, so the optional that is set here must agree
    // with `valueType()`. Otherwise the bytes read back wrongly.
    if (value.stringValue()) writer.text(*value.stringValue());
    if (value.numberValue()) writer.put(*value.numberValue());
    if (value.booleanValue()) writer.put(static_cast<std::uint8_t>(*value.booleanValue() ? 1 : 0));
  }
}

// Returns nothing on a short record, a version other than 1, a type byte out of range, a boolean
// byte other than 0 or 1, a value that `restore` refuses, or trailing bytes.
std::optional<Event> Event::fromRecord(std::span<const std::byte> record) {
  using Type = AttributeValue::ServerAttributeValueType;
  Reader reader(record);
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  Date::rep ticks = 0;
  std::string eventId;
  std::string name;
  if (!reader.get(version) || version != kRecordVersion || !reader.get(flags) || !reader.get(ticks) ||
      !reader.text(eventId) || !reader.text(name)) {
    return std::nullopt;
  }
  // The texts are repaired again because the stored bytes are not checked for UTF-8 on the way in.
  Event event(repairUtf8(eventId), repairUtf8(name), Date(Date::duration(ticks)));
  if ((flags & kHasParameters) != 0) {
    std::uint32_t count = 0;
    if (!reader.get(count)) return std::nullopt;
    std::vector<EventParameter> parameters;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string key;
      std::uint8_t type = 0;
      // The type byte is checked against boolean's value before the cast, so the switch sees only
      // enumerators.
      if (!reader.text(key) || !reader.get(type) || type > static_cast<std::uint8_t>(Type::boolean)) {
        return std::nullopt;
      }
      std::optional<std::string> text;
      std::optional<double> number;
      std::optional<bool> flag;
      switch (static_cast<Type>(type)) {
        case Type::string:
        // Date values are stored and read as text, like strings.
        case Type::date:
          if (!reader.text(text.emplace())) return std::nullopt;
          break;
        case Type::number:
          if (!reader.get(number.emplace())) return std::nullopt;
          break;
        case Type::boolean: {
          std::uint8_t byte = 0;
          if (!reader.get(byte) || byte > 1) return std::nullopt;
          flag = byte == 1;
          break;
        }
      }
      auto value = AttributeValue::restore(static_cast<Type>(type), std::move(text), number, flag);
      if (!value) return std::nullopt;
      parameters.emplace_back(key, std::move(*value));
    }
    event.parameters_ = std::move(parameters);
  }
  // Leftover bytes mean the record was not laid out as this code writes, so the whole record is
  // rejected.
  if (!reader.done()) return std::nullopt;
  return event;
}

// `scratch_` starts as a JSON string so `text` can reuse its buffer. The serializer writes into
// `written_` with the same replace handler as `renderedParams`, so escaping and repair match.
Event::RecordWriter::RecordWriter()
    : scratch_(std::string()),
      serializer_(nlohmann::detail::output_adapter<char>(written_), ' ',
                  nlohmann::json::error_handler_t::replace) {}

// Sets the reused string value and serializes it, giving quoted, escaped text. ensure_ascii false
// matches `renderedParams`.
void Event::RecordWriter::text(std::string_view value, std::string& out) {
  scratch_.get_ref<std::string&>().assign(value);
  written_.clear();
  serializer_.dump(scratch_, false, false, 0);
  out += written_;
}

// Uses the library's serializer so the number is formatted exactly as a dump of the event would
// format it.
void Event::RecordWriter::number(double value, std::string& out) {
  nlohmann::json number = value;
  written_.clear();
  serializer_.dump(number, false, false, 0);
  out += written_;
}

// First parses and checks the whole record into locals, then writes. A record that fails any check
// returns false before `out` is touched.
bool Event::RecordWriter::append(std::span<const std::byte> record, std::string& out) {
  using Type = AttributeValue::ServerAttributeValueType;
  struct Parameter {
    std::string key;
    Type type;
    std::string text;
    double number = 0;
    bool flag = false;
  };
  // Read the whole record first, so that a damaged one appends nothing.
  Reader reader(record);
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  Date::rep ticks = 0;
  std::string eventId;
  std::string name;
  if (!reader.get(version) || version != kRecordVersion || !reader.get(flags) || !reader.get(ticks) ||
      !reader.text(eventId) || !reader.text(name)) {
    return false;
  }
  std::optional<std::vector<Parameter>> parameters;
  if ((flags & kHasParameters) != 0) {
    std::uint32_t count = 0;
    if (!reader.get(count)) return false;
    parameters.emplace();
    for (std::uint32_t i = 0; i < count; ++i) {
      Parameter parameter;
      std::uint8_t type = 0;
      if (!reader.text(parameter.key) || !reader.get(type) ||
          type > static_cast<std::uint8_t>(Type::boolean)) {
        return false;
      }
      parameter.type = static_cast<Type>(type);
      switch (parameter.type) {
        case Type::string:
        case Type::date:
          if (!reader.text(parameter.text)) return false;
          break;
        case Type::number:
          // A non-finite number rejects the record here.
          if (!reader.get(parameter.number) || !std::isfinite(parameter.number)) return false;
          break;
        case Type::boolean: {
          std::uint8_t byte = 0;
          if (!reader.get(byte) || byte > 1) return false;
          parameter.flag = byte == 1;
          break;
        }
      }
      parameters->push_back(std::move(parameter));
    }
  }
  if (!reader.done()) return false;

  // Keys in the order the dictionary form writes them (sorted).
  out += "{\"eventId\":";
  text(eventId, out);
  out += ",\"loggedAtTime\":";
  // The ticks are rebuilt into a `Date` and formatted by the same view model as `params`, so the
  // time text matches.
  text(DateViewModel(Date(Date::duration(ticks))).isoString(), out);
  out += ",\"name\":";
  text(name, out);
  if (parameters) {
    out += ",\"parameters\":[";
    bool first = true;
    for (const auto& parameter : *parameters) {
      if (!first) out += ',';
      first = false;
      // Within a parameter the keys are also sorted: attributeName, then dataType, then the value
      // key.
      out += "{\"attributeName\":";
      text(parameter.key, out);
      switch (parameter.type) {
        case Type::string:
        case Type::date:
          out += ",\"dataType\":\"";
          out += rawValue(parameter.type);
          out += "\",\"stringValue\":";
          text(parameter.text, out);
          break;
        case Type::number:
          out += ",\"dataType\":\"Number\",\"numberValue\":";
          number(parameter.number, out);
          break;
        // "booleanValue" sorts before "dataType", so for booleans the value key comes first.
        case Type::boolean:
          out += parameter.flag ? ",\"booleanValue\":true" : ",\"booleanValue\":false";
          out += ",\"dataType\":\"Boolean\"";
          break;
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return true;
}

}  // namespace pulsegram
