/*
 * Builds an immutable server answer. The public constructor splits the parsed body with `split`
 * and passes the halves to a private delegating constructor, so exactly one of `dictionary` and
 * `array` is set.
 */
#include "dispatch/ServerResponse.h"

#include <stdexcept>

namespace pulsegram {

ServerResponse::ServerResponse(std::string body, nlohmann::json parsed, long status,
                               std::optional<std::string> retryAfterHeader)
    : ServerResponse(std::move(body), split(std::move(parsed)), status, std::move(retryAfterHeader)) {}

ServerResponse::ServerResponse(std::string body, Parts parts, long status,
                               std::optional<std::string> retryAfterHeader)
    : data(std::move(body)),
      dictionary(std::move(parts.first)),
      array(std::move(parts.second)),
      statusCode(status),
      retryAfter(std::move(retryAfterHeader)) {}

ServerResponse::Parts ServerResponse::split(nlohmann::json parsed) {
  if (parsed.is_object()) return {std::move(parsed), std::nullopt};
  if (parsed.is_array()) return {std::nullopt, std::move(parsed)};
  // Null and scalar bodies throw here, before any member exists; executeRaw reports such bodies as
  // errors instead.
  throw std::invalid_argument("a server response holds a JSON object or array");
}

}  // namespace pulsegram
