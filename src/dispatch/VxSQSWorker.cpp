/*
 * Sends one stored request to its endpoint and turns the outcome into a VxSQSAnswer. send hands
 * the request's shared parameter text to VxRESTfulAPI::executeRaw, and when that task finishes,
 * judge sorts the outcome. A transport error or a retryable status leaves the answer undelivered
 * with an error, and a status also carries any Retry-After wait. Every other status, including a
 * refusing 4xx, marks the answer delivered.
 */
#include "dispatch/VxSQSWorker.h"

#include <algorithm>
#include <charconv>

#include "dispatch/VxRESTfulAPI.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

// Takes only a whole, non-negative decimal count of seconds: "120" gives 120 s, while "12s", " 5",
// "-1", an HTTP date or a count too large for long give nullopt.
std::optional<platform::Duration> parseRetryAfter(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  long seconds = 0;
  const char* begin = header->data();
  const char* end = begin + header->size();
  auto [rest, problem] = std::from_chars(begin, end, seconds);
  if (problem != std::errc{} || rest != end || seconds < 0) return std::nullopt;
  // Clamped first: a huge value would overflow on conversion to the clock's finer unit. The
  // scheduler caps the wait far below a day anyway.
  constexpr long kLongestHonoured = 24 * 60 * 60;
  return std::chrono::seconds(std::min(seconds, kLongestHonoured));
}

VxSQSAnswer judge(const VxSQSTaskImplementation& request,
                  const platform::Task<std::shared_ptr<const ServerResponse>>& outcome) {
  const auto api = std::string(request.api().rawValue());
  VxSQSAnswer answer;
  if (auto error = outcome.error()) {
    VxLog::log("Executed With Error " + api);
    answer.error = std::move(*error);
    return answer;
  }
  answer.response = *outcome.result();
  const auto& reply = *answer.response;
  // For 408, 429 and 5xx, the error keeps the status code so it can be reported, and any
  // Retry-After wait is passed on.
  if (VxRESTfulWorker::isRetryableStatus(reply.statusCode)) {
    VxLog::log("Executed With Error " + api);
    answer.retryAfter = parseRetryAfter(reply.retryAfter);
    answer.error = platform::makeError(
        "Pulsegram.HTTPStatus", reply.statusCode, {},
        "The server answered with HTTP status " + std::to_string(reply.statusCode) + ".");
    return answer;
  }
  VxLog::log("Executed With Success " + api);
  answer.delivered = true;
  // Only statuses that isRetryableStatus let through reach here, so a 4xx is a refusal that
  // sending again can't change; it still counts as delivered.
  if (reply.statusCode >= 400) {
    // The server's own explanation, kept short: a log line is no place for a whole body.
    constexpr std::size_t kMaxQuoted = 512;
    auto quoted = reply.data.substr(0, kMaxQuoted);
    if (reply.data.size() > kMaxQuoted) quoted += "...";
    VxLELogger::information.log("Service " + api + " refused request " + request.idempotencyId() +
                                " with HTTP status " + std::to_string(reply.statusCode) + ": " + quoted);
  }
  return answer;
}

}  // namespace

bool VxRESTfulWorker::isRetryableStatus(long status) { return status >= 500 || status == 408 || status == 429; }

platform::Task<VxSQSAnswer> VxRESTfulWorker::send(VxSQSTaskImplementation::Pointer request) {
  auto sent = VxRESTfulAPI::executeRaw(request->api(), request->sharedParamsJSON());
  // The lambda holds its own copy of the shared pointer, so the request outlives the network call
  // and judge can still read it when the answer arrives.
  return sent.continueWith([request](const platform::Task<std::shared_ptr<const ServerResponse>>& outcome) {
    return judge(*request, outcome);
  });
}

}  // namespace pulsegram
