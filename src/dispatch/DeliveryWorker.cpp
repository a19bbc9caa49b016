/*
 * Posts one stored request through ServerApi and turns the finished task into a DeliveryOutcome. A
 * transport error or a retryable status (5xx, 408, 429) leaves it undelivered, carrying an error
 * and any Retry-After. Every other status counts as delivered, and one of 400 or more is also
 * logged remotely with the server's body.
 */
#include "dispatch/DeliveryWorker.h"

#include "dispatch/RetryAfter.h"
#include "dispatch/ServerApi.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

DeliveryOutcome judge(const FrozenRequest& request,
                      const platform::Task<std::shared_ptr<const ServerResponse>>& outcome) {
  const auto api = std::string(request.api().rawValue());
  DeliveryOutcome answer;
  if (auto error = outcome.error()) {
    ConsoleLog::log("Executed With Error " + api);
    answer.error = std::move(*error);
    return answer;
  }
  answer.response = *outcome.result();
  const auto& reply = *answer.response;
  if (HttpDeliveryWorker::isRetryableStatus(reply.statusCode)) {
    ConsoleLog::log("Executed With Error " + api);
    // Only retryable answers carry a Retry-After into the outcome; for other statuses it is
    // ignored.
    if (reply.retryAfter) answer.retryAfter = parseRetryAfter(*reply.retryAfter, platform::now());
    answer.error =
        platform::makeError(kHttpStatusErrorDomain, reply.statusCode, {},
                            "The server answered with HTTP status " + std::to_string(reply.statusCode) + ".");
    return answer;
  }
  ConsoleLog::log("Executed With Success " + api);
  answer.delivered = true;
  if (reply.statusCode >= 400) {
    // The server's own explanation, kept short: a log line is no place for a whole body.
    constexpr std::size_t kMaxQuoted = 512;
    // A 2000-byte body logs its first 512 bytes plus "..."; a body of exactly 512 bytes logs
    // whole, unmarked.
    auto quoted = reply.data.substr(0, kMaxQuoted);
    if (reply.data.size() > kMaxQuoted) quoted += "...";
    RemoteLogger::information.log("Service " + api + " refused request " + request.idempotencyId() +
                                  " with HTTP status " + std::to_string(reply.statusCode) + ": " + quoted);
  }
  return answer;
}

}  // namespace

bool HttpDeliveryWorker::isRetryableStatus(long status) {
  return status >= 500 || status == 408 || status == 429;
}

platform::Task<DeliveryOutcome> HttpDeliveryWorker::send(FrozenRequest::Pointer request) {
  auto sent = ServerApi::executeRaw(request->api(), request->sharedParamsJSON());
  // Capturing the shared pointer keeps the record alive until its answer is judged.
  return sent.continueWith([request](const platform::Task<std::shared_ptr<const ServerResponse>>& outcome) {
    return judge(*request, outcome);
  });
}

}  // namespace pulsegram
