#include "dispatch/FrozenRequest.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/Checksum.h"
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

FrozenRequest::FrozenRequest(ServerEndpoint api, platform::TimePoint loggedAtTime, std::string idempotencyId,
                             std::string rawParamsJSON)
    : api_(api),
      loggedAtTime_(loggedAtTime),
      idempotencyId_(std::move(idempotencyId)),
      rawParamsJSON_(std::make_shared<const std::string>(std::move(rawParamsJSON))) {}

const Json& FrozenRequest::params() const {
  std::call_once(parsed_, [&] {
    params_ = Json::parse(*rawParamsJSON_, nullptr, false);
    if (!params_.is_object()) params_ = Json::object();  // made or decoded only from an object's text
  });
  return params_;
}

std::variant<FrozenRequest::Pointer, ClientError> FrozenRequest::make(const QueuedRequest& task) {
  auto make = [&](std::string text) {
    return std::make_shared<const FrozenRequest>(task.api(), task.loggedAtTime(), task.idempotencyId(),
                                                 std::move(text));
  };
  if (auto text = task.bodyText()) return make(std::move(*text));
  // A kind that built no parameters (a null value) sends an empty dictionary. Any other value
  // that isn't a dictionary is refused here: stored, it could never be decoded again and the
  // request would be lost without being sent.
  static const auto* const empty = new Json(Json::object());  // never destroyed: used until exit
  const Json& params = task.params().is_null() ? *empty : task.params();
  if (!params.is_object()) {
    // The remote log line keeps its released wording: dashboards search for it.
    RemoteLogger::serverError.log("Error while encoding SQS task with data: " +
                                  params.dump(-1, ' ', false, Json::error_handler_t::replace));
    return ClientError::clientNotInitialized;
  }
  try {
    return make(params.dump());  // compact; throws on text that isn't UTF-8
  } catch (const Json::exception&) {
    // Text is repaired where it enters the library, so this is a slip somewhere upstream: send
    // the request with replacement characters rather than lose it.
    auto repaired = params.dump(-1, ' ', false, Json::error_handler_t::replace);
    RemoteLogger::serverError.log("Replaced text that is not UTF-8 in a " +
                                  std::string(task.api().rawValue()) + " request.");
    return make(std::move(repaired));
  }
}

// The archive: the magic, the length of a small JSON header holding "api", "idempotencyId",
// "loggedAtTime" and the body's checksum, the header, then the body ("parms") as it is. Keeping
// the body out of the JSON spares escaping and unescaping it (a body may be half a megabyte);
// the checksum notices damage without parsing it. Archives written by earlier versions are one
// JSON object holding the body as text under "parms"; they are still read.
namespace {

constexpr std::string_view kArchiveMagic = "PGR1";
constexpr std::size_t kHeaderLengthBytes = 4;

}  // namespace

std::string FrozenRequest::encode() const {
  Json header = Json::object();
  header["api"] = std::string(api_.rawValue());
  header["idempotencyId"] = idempotencyId_;
  header["loggedAtTime"] = {{"$date", toMicroseconds(loggedAtTime_)}};
  header["parmsChecksum"] = platform::crc32Of(*rawParamsJSON_);
  // The identity and the endpoint name are the library's own texts.
  const auto headerText = header.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto headerLength = static_cast<std::uint32_t>(headerText.size());
  std::string archive;
  archive.reserve(kArchiveMagic.size() + kHeaderLengthBytes + headerText.size() + rawParamsJSON_->size());
  archive.append(kArchiveMagic);
  for (std::size_t i = 0; i < kHeaderLengthBytes; ++i)
    archive.push_back(static_cast<char>(headerLength >> (8 * i)));
  archive.append(headerText);
  archive.append(*rawParamsJSON_);
  return archive;
}

namespace {

struct ArchiveParts {
  Json fields;  // "api", "loggedAtTime", "idempotencyId" (and the body's checksum)
  std::string body;
};

std::optional<ArchiveParts> splitArchive(std::string_view archive) {
  if (!archive.starts_with(kArchiveMagic)) {
    // Written by an earlier version: one JSON object, the body under "parms".
    Json object = Json::parse(archive, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto raw = object.find("parms");
    if (raw == object.end() || !raw->is_string()) return std::nullopt;
    ArchiveParts parts{std::move(object), {}};
    parts.body = std::move(parts.fields["parms"].get_ref<std::string&>());
    if (!isJsonObject(parts.body)) return std::nullopt;
    return parts;
  }
  archive.remove_prefix(kArchiveMagic.size());
  if (archive.size() < kHeaderLengthBytes) return std::nullopt;
  std::uint32_t headerLength = 0;
  for (std::size_t i = 0; i < kHeaderLengthBytes; ++i)
    headerLength |= static_cast<std::uint32_t>(static_cast<unsigned char>(archive[i])) << (8 * i);
  archive.remove_prefix(kHeaderLengthBytes);
  if (archive.size() < headerLength) return std::nullopt;
  ArchiveParts parts{Json::parse(archive.substr(0, headerLength), nullptr, false),
                     std::string(archive.substr(headerLength))};
  if (!parts.fields.is_object()) return std::nullopt;
  auto checksum = parts.fields.find("parmsChecksum");
  if (checksum == parts.fields.end() || !checksum->is_number_unsigned() ||
      checksum->get<std::uint64_t>() != platform::crc32Of(parts.body) || !parts.body.starts_with('{')) {
    return std::nullopt;
  }
  return parts;
}

}  // namespace

std::optional<FrozenRequest::Pointer> FrozenRequest::decode(std::string_view archive) {
  auto parts = splitArchive(archive);
  if (!parts) return std::nullopt;
  Json& object = parts->fields;
  if (!object.is_object()) return std::nullopt;
  auto api = object.find("api");
  auto logged = object.find("loggedAtTime");
  auto identity = object.find("idempotencyId");
  if (api == object.end() || !api->is_string() || logged == object.end() || !logged->is_object() ||
      identity == object.end() || !identity->is_string()) {
    return std::nullopt;
  }
  auto date = logged->find("$date");
  if (date == logged->end()) return std::nullopt;
  auto loggedAtTime = fromMicroseconds(*date);
  if (!loggedAtTime) return std::nullopt;
  auto service = ServerEndpoint::fromRawValue(api->get_ref<const std::string&>());
  if (!service) return std::nullopt;
  return std::make_shared<const FrozenRequest>(*service, *loggedAtTime, identity->get<std::string>(),
                                               std::move(parts->body));
}

std::size_t FrozenRequest::hash() const {
  std::string key = *rawParamsJSON_;
  key.append(idempotencyId_).append(api_.rawValue());
  return std::hash<std::string>{}(key);
}

}  // namespace pulsegram
