#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Result.h"
#include "platform/Task.h"

namespace pulsegram::platform {

/// Domain of the errors that the HTTP client reports; the code is the libcurl result code.
inline constexpr const char* kHttpClientErrorDomain = "Pulsegram.HttpClient";

/// User-info key under which an HTTP error names the URL it was about.
inline constexpr const char* kFailingURLStringKey = "NSErrorFailingURLStringKey";

/// A completed HTTP exchange: any status the server sent, with its body and headers.
struct HttpResponse {
  long status = 0;
  std::string body;
  /// Header names in lower case; a repeated header keeps its last value.
  std::map<std::string, std::string> headers;

  /// The value of header `name` (matched without regard to case), if the response had it.
  std::optional<std::string> header(std::string_view name) const;
};

/// Per-request settings.
struct HttpOptions {
  /// The longest a whole request may take, connecting included.
  std::chrono::milliseconds totalTimeout = std::chrono::seconds(60);
  /// The longest connecting (TCP and TLS handshakes) may take.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  /// A PEM file of CA certificates to trust instead of the system's; empty: the process-wide
  /// choice of `HttpClient::setCaFile`, else the system's store.
  std::string caFile;
  /// The largest response body accepted; a longer one faults the request rather than grow
  /// without bound.
  std::size_t maxResponseBodySize = 32 * 1024 * 1024;
  /// A transfer that moves no byte for this long is abandoned (a server that holds its answer
  /// must not hold a connection for the whole total time-out).
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(20);
};

/// Sends HTTP POST (and GET) requests through the library's one network thread (libcurl's multi
/// interface, started on first use and never stopped). All clients share that thread and its
/// connection cache; a client only holds the options its requests use.
///
/// TLS peer and host verification are always on. Plain `http://` is only sent to loopback hosts
/// (127.0.0.0/8, `localhost`, `[::1]`); any other plain-HTTP URL faults without sending.
/// Redirects are not followed. Thread-safe; no operation blocks on the network.
class HttpClient {
 public:
  using Headers = std::map<std::string, std::string>;

  /// The client the library's own requests go through. Never destroyed.
  static HttpClient& shared();

  explicit HttpClient(HttpOptions options = {});

  HttpOptions options() const;
  void setOptions(HttpOptions options);

  /// Sends `body` unchanged as a POST to `url` with `Content-Type: application/json` (unless
  /// `headers` names another content type) and the given headers. The task completes on the
  /// global background queue, never on the calling or network thread: with the response for any
  /// HTTP status, or faulted with an `Error` in `kHttpClientErrorDomain` for a refused or
  /// malformed URL, no connection, a time-out, a TLS failure or a dropped connection.
  Task<HttpResponse> post(const std::string& url, std::string body, Headers headers = {}) const;
  Task<HttpResponse> post(const std::string& url, std::string body, Headers headers,
                          const HttpOptions& options) const;
  /// The same with a body shared with the caller: kept alive, never copied, until the request
  /// has ended.
  Task<HttpResponse> post(const std::string& url, std::shared_ptr<const std::string> body, Headers headers,
                          const HttpOptions& options) const;

  /// Fetches `url` with a GET and the given headers; completes as `post` does. For downloads
  /// (images): bound the body with `options.maxResponseBodySize`.
  Task<HttpResponse> get(const std::string& url, Headers headers, const HttpOptions& options) const;

  /// Whether `text` is an absolute URL with a host, of any scheme (libcurl's parser).
  static bool isWellFormedURL(const std::string& text);

  /// The error that sending to `url` would fault with before anything is sent (malformed URL,
  /// a scheme other than https, plain http to a host that isn't loopback), or none.
  static Result<> checkURL(std::string_view url);

  /// Process-wide CA file used by requests whose options name none; empty restores the system's
  /// store. Thread-safe; affects requests started afterwards.
  static void setCaFile(std::string path);
  static std::string caFile();

  /// Asked before every request: while it answers false, requests fault at once without
  /// connecting. The library's consent installs it; none: always allowed.
  using SendingGate = bool (*)();
  static void setSendingGate(SendingGate gate);

  /// Whether the calling thread is the network thread.
  static bool isNetworkThread();

  /// Ends the network thread for good: transfers under way fail with a shut-down error (their
  /// completions run as usual), and every later transfer fails at once. For the library's
  /// shutdown.
  static void shutdown();

 private:
  // A POST of `body`, or a GET when it is null.
  Task<HttpResponse> send(const std::string& url, std::shared_ptr<const std::string> body, Headers headers,
                          const HttpOptions& options) const;

  mutable std::mutex mutex_;  // guards options_
  HttpOptions options_;
};

}  // namespace pulsegram::platform
