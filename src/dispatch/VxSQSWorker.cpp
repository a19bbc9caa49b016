#include "dispatch/VxSQSWorker.h"

#include <algorithm>
#include <charconv>

#include "dispatch/VxRESTfulAPI.h"
#include "platform/Uuid.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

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

}  // namespace

platform::Task<VxWorkerResponse> VxRESTfulWorker::execute(
    std::vector<VxSQSTaskImplementation::Pointer> requests) {
  return VxRESTfulWorkerTaskCompletionSource::create(std::move(requests))->execute();
}

std::shared_ptr<VxRESTfulWorkerTaskCompletionSource> VxRESTfulWorkerTaskCompletionSource::create(
    std::vector<VxSQSTaskImplementation::Pointer> requests) {
  return std::shared_ptr<VxRESTfulWorkerTaskCompletionSource>(
      new VxRESTfulWorkerTaskCompletionSource(std::move(requests)));
}

VxRESTfulWorkerTaskCompletionSource::VxRESTfulWorkerTaskCompletionSource(
    std::vector<VxSQSTaskImplementation::Pointer> requests)
    : requests_(std::move(requests)),
      dispatchQueue_(platform::DispatchQueue::create("VxSQSWorker " + platform::newUuidString())) {
  VxLog::log("Worker Created With Requests Count:" + std::to_string(requests_.size()));
}

bool VxRESTfulWorkerTaskCompletionSource::isRetryableStatus(long status) {
  return status >= 500 || status == 408 || status == 429;
}

platform::Task<VxWorkerResponse> VxRESTfulWorkerTaskCompletionSource::execute() {
  VxLog::log("Worker Execution Started With Requests Count:" + std::to_string(requests_.size()));
  if (requests_.empty()) {
    done_.setResult(VxWorkerResponse{});
    return done_.task();
  }
  auto self = shared_from_this();
  dispatchQueue_->async([self] {
    auto first = std::min(kMaxInFlight, self->requests_.size());
    self->nextToSend_ = first;
    for (std::size_t i = 0; i < first; ++i) self->send(i);
  });
  VxLog::log("Worker Tasks To Complete Count:" + std::to_string(requests_.size()));
  return done_.task();
}

void VxRESTfulWorkerTaskCompletionSource::send(std::size_t index) {
  const auto& request = requests_[index];
  auto self = shared_from_this();
  VxRESTfulAPI::executeRaw(request->api(), request->rawParamsJSON().value_or("{}"))
      .continueWith(
          [self, index](const platform::Task<std::shared_ptr<const ServerResponse>>& answer) {
            self->record(index, answer);
          },
          dispatchQueue_->executor());
}

void VxRESTfulWorkerTaskCompletionSource::record(
    std::size_t index, const platform::Task<std::shared_ptr<const ServerResponse>>& answer) {
  const auto& request = requests_[index];
  auto api = std::string(request->api().rawValue());
  if (auto error = answer.error()) {
    VxLog::log("Executed With Error " + api);
    response_.faultedRequests.emplace_back(request, std::move(*error));
  } else {
    auto reply = *answer.result();
    if (isRetryableStatus(reply->statusCode)) {
      VxLog::log("Executed With Error " + api);
      if (auto wait = parseRetryAfter(reply->retryAfter)) {
        response_.retryAfter = std::max(response_.retryAfter.value_or(platform::Duration::zero()), *wait);
      }
      response_.faultedRequests.emplace_back(
          request, platform::makeError(
                       "Pulsegram.HTTPStatus", reply->statusCode, {},
                       "The server answered with HTTP status " + std::to_string(reply->statusCode) + "."));
    } else {
      VxLog::log("Executed With Success " + api);
      if (reply->statusCode >= 400) {
        // The server's own explanation, kept short: a log line is no place for a whole body.
        constexpr std::size_t kMaxQuoted = 512;
        auto quoted = reply->data.substr(0, kMaxQuoted);
        if (reply->data.size() > kMaxQuoted) quoted += "...";
        VxLELogger::information.log("Service " + api + " refused request " + request->idempotencyId() +
                                    " with HTTP status " + std::to_string(reply->statusCode) + ": " + quoted);
      }
      response_.result.emplace_back(request, std::move(reply));
    }
  }
  if (nextToSend_ < requests_.size()) send(nextToSend_++);
  if (++answered_ < requests_.size()) return;
  VxLog::log("Faulted Requests Count " + std::to_string(response_.faultedRequests.size()));
  VxLog::log("Completed Requests Count " + std::to_string(response_.result.size()));
  done_.setResult(std::move(response_));
}

}  // namespace pulsegram
