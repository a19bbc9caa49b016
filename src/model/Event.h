#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/EventParameter.h"
#include "platform/Result.h"
#include "pulsegram/Date.h"
#include "pulsegram/Value.h"
#include "support/LibraryError.h"

namespace pulsegram {

/// A logged event: a new upper-case UUID, the name, the moment of construction and, when the
/// host gave a parameter dictionary, its typed parameters in the host's order. Immutable: safe to
/// copy and share between threads.
class Event {
 public:
  /// An event without parameters (no "parameters" key in its dictionary form). The name is kept
  /// whole (only ill-formed UTF-8 is repaired); cutting it is the caller's business.
  static Event make(std::string_view name);

  /// An event with one parameter per entry of `parameters` (an empty dictionary gives an empty
  /// list). Fails as a whole with `AttributeDataTypeError::invalidValueType` when any value
  /// cannot be typed (see `AttributeValue::make`).
  static Result<Event, AttributeDataTypeError> make(std::string_view name, const Parameters& parameters);

  const std::string& eventId() const { return eventId_; }
  const std::string& name() const { return name_; }
  Date loggedAtTime() const { return loggedAtTime_; }
  const std::optional<std::vector<EventParameter>>& parameters() const { return parameters_; }

  /// {"eventId", "name", "loggedAtTime" (ISO-8601 UTC text), and "parameters" (a list of the
  /// parameters' dictionary forms) only when the event has parameters}.
  nlohmann::json params() const;
  /// `params()` as compact JSON text.
  std::string renderedParams() const;

  /// The event as a compact binary record, for the request queue's journal: `recordSize()`
  /// bytes written by `writeRecord`, read back by `fromRecord` (nothing when the bytes are not
  /// such a record). The record is read only by the process that wrote it or by a later run of
  /// the same library on the same machine.
  std::size_t recordSize() const;
  void writeRecord(std::byte* out) const;
  static std::optional<Event> fromRecord(std::span<const std::byte> record);

  /// Writes events held as records as the compact JSON text of their dictionary form, exactly
  /// as `renderedParams()` of the event would, without making the event or its JSON value
  /// (a batch of a thousand events is written at once). Not thread-safe; reuse one per thread.
  class RecordWriter {
   public:
    RecordWriter();
    /// Appends the event of `record` to `out`; false, appending nothing, when `record` is not
    /// an event's record.
    [[nodiscard]] bool append(std::span<const std::byte> record, std::string& out);

   private:
    void text(std::string_view value, std::string& out);
    void number(double value, std::string& out);
    nlohmann::json scratch_;  // reused for every value written, so writing allocates little
    std::string written_;
    nlohmann::detail::serializer<nlohmann::json> serializer_;
  };

 private:
  explicit Event(std::string_view name);
  Event(std::string eventId, std::string name, Date loggedAtTime);

  std::string eventId_;
  std::string name_;
  Date loggedAtTime_;
  std::optional<std::vector<EventParameter>> parameters_;
};

}  // namespace pulsegram
