#include "dispatch/VxSQSTaskImplementation.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "support/Logging.h"

namespace pulsegram {
namespace {

using Json = nlohmann::json;

std::int64_t toMicroseconds(platform::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// A stored date the clock can't hold (beyond about 292 years either side of 1970) is damage:
// converting it would overflow.
std::optional<platform::TimePoint> fromMicroseconds(const Json& value) {
  constexpr std::int64_t limit =
      std::chrono::duration_cast<std::chrono::microseconds>(platform::Duration::max()).count();
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(limit)) {
    return std::nullopt;
  }
  auto micros = value.get<std::int64_t>();
  if (micros > limit || micros < -limit) return std::nullopt;
  return platform::TimePoint{
      std::chrono::duration_cast<platform::Duration>(std::chrono::microseconds{micros})};
}

}  // namespace

// Whether `text` is one JSON object, checked without building it.
bool isJsonObject(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' && Json::accept(text);
}

VxSQSTaskImplementation::VxSQSTaskImplementation(RESTfulAPIService api, platform::TimePoint loggedAtTime,
                                                 std::string idempotencyId, std::string rawParamsJSON)
    : api_(api),
      loggedAtTime_(loggedAtTime),
      idempotencyId_(std::move(idempotencyId)),
      rawParamsJSON_(std::move(rawParamsJSON)) {}

const Json& VxSQSTaskImplementation::params() const {
  std::call_once(parsed_, [&] {
    params_ = Json::parse(rawParamsJSON_, nullptr, false);
    if (!params_.is_object()) params_ = Json::object();  // made or decoded only from an object's text
  });
  return params_;
}

std::variant<VxSQSTaskImplementation::Pointer, ClientError> VxSQSTaskImplementation::make(
    const VxSQSTask& task) {
  auto make = [&](std::string text) {
    return std::make_shared<const VxSQSTaskImplementation>(task.api(), task.loggedAtTime(), task.idempotencyId(),
                                                           std::move(text));
  };
  if (auto text = task.bodyText()) return make(std::move(*text));
  // A kind that built no parameters (a null value) sends an empty dictionary. Any other value
  // that isn't a dictionary is refused here: stored, it could never be decoded again and the
  // request would be lost without being sent.
  static const auto* const empty = new Json(Json::object());  // never destroyed: used until exit
  const Json& params = task.params().is_null() ? *empty : task.params();
  if (!params.is_object()) {
    VxLELogger::serverError.log("Error while encoding SQS task with data: " +
                                params.dump(-1, ' ', false, Json::error_handler_t::replace));
    return ClientError::clientNotInitialized;
  }
  try {
    return make(params.dump());  // compact; throws on text that isn't UTF-8
  } catch (const Json::exception&) {
    // Text is repaired where it enters the library, so this is a slip somewhere upstream: send
    // the request with replacement characters rather than lose it.
    auto repaired = params.dump(-1, ' ', false, Json::error_handler_t::replace);
    VxLELogger::serverError.log("Replaced text that is not UTF-8 in a " + std::string(task.api().rawValue()) +
                                " request.");
    return make(std::move(repaired));
  }
}

std::string VxSQSTaskImplementation::encode() const {
  Json archive = Json::object();
  archive["parms"] = rawParamsJSON_;
  archive["loggedAtTime"] = {{"$date", toMicroseconds(loggedAtTime_)}};
  archive["api"] = std::string(api_.rawValue());
  archive["idempotencyId"] = idempotencyId_;
  return archive.dump();
}

std::optional<VxSQSTaskImplementation::Pointer> VxSQSTaskImplementation::decode(std::string_view archive) {
  Json object = Json::parse(archive, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto api = object.find("api");
  auto logged = object.find("loggedAtTime");
  auto raw = object.find("parms");
  auto identity = object.find("idempotencyId");
  if (api == object.end() || !api->is_string() || logged == object.end() || !logged->is_object() ||
      raw == object.end() || !raw->is_string() || identity == object.end() || !identity->is_string()) {
    return std::nullopt;
  }
  auto date = logged->find("$date");
  if (date == logged->end()) return std::nullopt;
  auto loggedAtTime = fromMicroseconds(*date);
  if (!loggedAtTime) return std::nullopt;
  auto service = RESTfulAPIService::fromRawValue(api->get_ref<const std::string&>());
  if (!service) return std::nullopt;
  auto& text = raw->get_ref<std::string&>();
  if (!isJsonObject(text)) return std::nullopt;
  return std::make_shared<const VxSQSTaskImplementation>(*service, *loggedAtTime, identity->get<std::string>(),
                                                         std::move(text));
}

std::size_t VxSQSTaskImplementation::hash() const {
  std::string key = rawParamsJSON_;
  key.append(idempotencyId_).append(api_.rawValue());
  return std::hash<std::string>{}(key);
}

}  // namespace pulsegram
