/*
 * Records one user attribute setting: a new idempotency id, the time of the call, the repaired
 * name and the value typed by `AttributeValue::make`. `params` builds the dictionary sent to the
 * server, which leaves the id out.
 */
#include "model/UserAttributeModel.h"

#include <utility>

#include "model/DateViewModel.h"
#include "platform/Clock.h"
#include "platform/Uuid.h"
#include "support/Utf8.h"

namespace pulsegram {

UserAttributeModel::UserAttributeModel(std::string idempotencyId, std::string attributeName,
                                       Date loggedAtTime, AttributeValue value)
    : idempotencyId_(std::move(idempotencyId)),
      attributeName_(std::move(attributeName)),
      loggedAtTime_(loggedAtTime),
      value_(std::move(value)) {}

// The id and time are taken before typing, and both are thrown away when typing fails, which
// returns only the error.
Result<UserAttributeModel, AttributeDataTypeError> UserAttributeModel::make(std::string_view attributeName,
                                                                            const Value& value) {
  std::string idempotencyId = platform::newUuidString();
  const Date loggedAtTime = platform::now();
  auto typed = AttributeValue::make(value);
  if (!typed) return typed.error();
  return UserAttributeModel(std::move(idempotencyId), repairUtf8(attributeName), loggedAtTime,
                            std::move(typed).value());
}

nlohmann::json UserAttributeModel::params() const {
  // The keys come out sorted in the JSON object. `addTo` then adds the value's data-type and value
  // keys.
  nlohmann::json dictionary = {
      {"loggedAtTime", DateViewModel(loggedAtTime_).isoString()},
      {"name", attributeName_},
  };
  value_.addTo(dictionary);
  return dictionary;
}

}  // namespace pulsegram
