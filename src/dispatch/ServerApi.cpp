/*
 * Posts requests to server endpoints and turns each HTTP reply into either a parsed response or an
 * error, delivered through a task. executeRaw starts the post and keeps the network activity count
 * raised until the continuation runs. The continuation hands the reply to interpret, which parses
 * the body as JSON and accepts only objects and arrays. Any error is then logged remotely before
 * the task completes.
 */
#include "dispatch/ServerApi.h"

#include <exception>
#include <utility>
#include <variant>

#include "platform/HttpClient.h"
#include "platform/NetworkActivityIndicator.h"
#include "support/LibraryError.h"
#include "support/Logging.h"
#include "support/Utf8.h"

namespace pulsegram {
namespace {

using ResponsePointer = std::shared_ptr<const ServerResponse>;
using Outcome = std::variant<ResponsePointer, Error>;

// The parser's message quotes the body, which may be any bytes; log lines must stay UTF-8.
Error serializationError(const std::string& url, const std::string& reason) {
  return platform::makeError(kResponseSerializationErrorDomain, kJSONSerializationFailed,
                             {{platform::kFailingURLStringKey, url}},
                             "JSON could not be serialized because of error:\n" + repairUtf8(reason));
}

}  // namespace

std::variant<std::shared_ptr<const ServerResponse>, Error> ServerApi::interpret(
    platform::HttpResponse response, const std::string& url) {
  try {
    // An empty body is refused before parsing and reported as improper JSON with a null value.
    if (response.body.empty()) return bridgedError(ServerResultError::improperJSON(nullptr));
    nlohmann::json parsed;
    try {
      // Top-level scalars parse too; they are refused below with their value.
      parsed = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& error) {
      return serializationError(url, error.what());
    }
    // The HTTP status is not checked here: any status whose body is a JSON object or array becomes
    // a response that carries the status and the Retry-After header for the caller.
    if (!parsed.is_object() && !parsed.is_array())
      return bridgedError(ServerResultError::improperJSON(parsed));
    auto retryAfter = response.header("Retry-After");
    return std::make_shared<const ServerResponse>(std::move(response.body), std::move(parsed),
                                                  response.status, std::move(retryAfter));
  } catch (const std::bad_alloc&) {
    // Out of memory is rethrown rather than caught by the general handler below, and the
    // continuation in executeRaw turns it into an error.
    throw;
  } catch (const std::exception& failure) {
    // Whatever else goes wrong with a body is still a body that couldn't be read.
    return platform::makeError(kResponseSerializationErrorDomain, kJSONSerializationFailed,
                               {{platform::kFailingURLStringKey, url}}, repairUtf8(failure.what()));
  }
}

ServerApi::Result ServerApi::execute(ServerEndpoint api, const nlohmann::json& params, Headers headers) {
  // The output is compact, and error_handler_t::replace puts the replacement character in place of
  // invalid UTF-8 in string values instead of throwing.
  return executeRaw(api, params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    std::move(headers));
}

ServerApi::Result ServerApi::executeRaw(ServerEndpoint api, std::string body, Headers headers) {
  return executeRaw(api, std::make_shared<const std::string>(std::move(body)), std::move(headers));
}

ServerApi::Result ServerApi::executeRaw(ServerEndpoint api, std::shared_ptr<const std::string> body,
                                        Headers headers) {
  platform::TaskCompletionSource<ResponsePointer> source;
  // Incremented before the post and decremented first thing in the continuation, so every started
  // request is balanced whether it fails or succeeds.
  platform::NetworkActivityIndicatorManager::shared().incrementActivityCount();
  std::string url = api.url();
  platform::HttpClient::shared()
      .post(url, std::move(body), std::move(headers), platform::HttpClient::shared().options())
      .continueWith([source, api, url](const platform::Task<platform::HttpResponse>& task) mutable {
        platform::NetworkActivityIndicatorManager::shared().decrementActivityCount();
        Outcome outcome;
        // A transport failure skips interpretation and becomes the outcome as it is.
        if (auto error = task.error()) {
          outcome = std::move(*error);
        } else {
          try {
            outcome = interpret(std::move(*task.result()), url);
          } catch (const std::exception& failure) {  // out of memory
            outcome = platform::makeError(kResponseSerializationErrorDomain, kJSONSerializationFailed,
                                          {{platform::kFailingURLStringKey, url}}, failure.what());
          }
        }
        // Errors from transport and from interpretation are both logged with the endpoint's name
        // before the task fails.
        if (auto* error = std::get_if<Error>(&outcome)) {
          RemoteLogger::information.log("Service " + std::string(api.stringValue()) + " had an error.",
                                        *error);
          source.trySetError(std::move(*error));
        } else {
          source.setResult(std::move(std::get<ResponsePointer>(outcome)));
        }
      });
  // Returns at once; callers get the outcome when the continuation completes the task.
  return source.task();
}

}  // namespace pulsegram
