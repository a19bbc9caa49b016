#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pulsegram::collector {

class DebugLog;

/// One server endpoint the collector speaks: the raw value the library stores (e.g. "logEvents")
/// and the path after the version prefix (e.g. "analytics/logevents").
struct Endpoint {
  std::string_view name;
  std::string_view path;
};

/// What the collector answers to one request. Plain data: copy and modify freely.
struct Reply {
  /// How the connection ends.
  enum class Connection {
    answer,    ///< Send the whole answer.
    drop,      ///< Close the connection without sending a single byte.
    truncate,  ///< Send the status line, headers and part of the body, then close.
  };

  int status = 200;
  std::string body = R"({"status":"SUCCESS"})";
  std::string contentType = "application/json";
  /// Extra response headers, sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  /// Time to wait before answering (or dropping); cut short when the collector stops.
  std::chrono::milliseconds delay{0};
  Connection connection = Connection::answer;

  /// The default answer: 200 with {"status":"SUCCESS"}.
  static Reply success() { return Reply{}; }
  /// `value` serialized compactly (an object, array or bare scalar) as application/json.
  static Reply json(const nlohmann::json& value, int status = 200);
  /// Arbitrary body text with its content type, e.g. an HTML error page.
  static Reply text(std::string body, std::string contentType, int status = 200);
  /// Closes the connection without answering.
  static Reply dropped();
  /// Starts the answer, then closes the connection half-way through the body.
  static Reply truncated();

  // Builders for chaining: Reply::json(x, 503).withRetryAfter("30").withDelay(100ms).
  Reply& withStatus(int code) & {
    status = code;
    return *this;
  }
  Reply&& withStatus(int code) && { return std::move(withStatus(code)); }
  Reply& withDelay(std::chrono::milliseconds wait) & {
    delay = wait;
    return *this;
  }
  Reply&& withDelay(std::chrono::milliseconds wait) && { return std::move(withDelay(wait)); }
  Reply& withHeader(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply&& withHeader(std::string name, std::string value) && {
    return std::move(withHeader(std::move(name), std::move(value)));
  }
  /// Adds a Retry-After header (seconds or an HTTP date, sent verbatim).
  Reply& withRetryAfter(std::string value) & { return withHeader("Retry-After", std::move(value)); }
  Reply&& withRetryAfter(std::string value) && { return std::move(withRetryAfter(std::move(value))); }
};

/// One request as it arrived. Which fields are filled depends on `Collector::Options::record`.
struct RecordedRequest {
  /// The endpoint's raw value ("logEvents"); empty when the path names no endpoint.
  std::string endpoint;
  std::string method;
  /// The request path as sent, e.g. "/sdk/v4/analytics/logevents".
  std::string path;
  /// The version prefix the path used: "sdk/v4/" or "sdk/v3/"; empty for unknown paths.
  std::string versionPath;
  std::string body;
  /// The parsed body, when it is JSON.
  std::optional<nlohmann::json> json;
  /// Request headers in the order httplib hands them over (sorted by name).
  std::vector<std::pair<std::string, std::string>> headers;
  /// The client's end of the connection; one connection reused keeps one port.
  std::string remoteAddress;
  int remotePort = 0;
  std::chrono::system_clock::time_point receivedAt;
  /// The same moment on the steady clock, for measuring intervals between requests.
  std::chrono::steady_clock::time_point receivedSteady;

  /// The first value of header `name` (case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
};

/// Where the collector serves a placeholder image (GET, any name below it), for pop-ups.
inline constexpr const char* kImagesPath = "/images/";

/// A development server that speaks every endpoint of the library's server, records what it
/// receives and answers as scripted. Tests run it in-process on an ephemeral loopback port.
///
/// Answer selection for a request to a known endpoint, first match wins:
///   1. the next reply queued for that endpoint (`queueReply`),
///   2. the next reply queued for any endpoint (`queueReply(anyEndpoint, ...)`),
///   3. the responder (`setResponder`), when it returns a reply,
///   4. the standing reply for that endpoint (`setReply`),
///   5. the default reply (`setDefaultReply`; initially `Reply::success()`).
/// Unknown paths get 404 (except GETs under `kImagesPath`, which get a placeholder PNG) and
/// other methods than POST get 405; all are recorded.
///
/// Thread rules: every member function may be called from any thread, except that `start`,
/// `stop` and the destructor must not race each other. Callbacks run on server threads, several
/// at once when requests arrive on several connections.
///
/// A dropped connection on a connection that the client reuses looks to libcurl like a stale
/// connection: it sends the request again on a fresh one, which takes the next reply. To make
/// libcurl see the failure, drop repeatedly (`setReply`) or truncate instead.
/// Errors: configuration calls throw std::invalid_argument for an unknown endpoint name;
/// `start` returns false when it can't listen (or the TLS files don't load).
class Collector {
 public:
  /// Names every endpoint in `queueReply` and friends.
  static constexpr std::string_view anyEndpoint = "*";

  /// How much of each request to keep. Counts are always kept.
  enum class RecordMode {
    full,        ///< Everything in `RecordedRequest`.
    bodies,      ///< Endpoint, method, path, body and times; no headers, no parsed JSON.
    countsOnly,  ///< Nothing but the counts; `requests()` stays empty.
  };

  /// Called on a server thread for each request, after its reply is chosen and before it is sent.
  /// It sees the body in every record mode.
  using Observer = std::function<void(const RecordedRequest&, const Reply&)>;
  /// Chooses a reply for a request to a known endpoint, or defers with std::nullopt. It sees the
  /// body in every record mode, the parsed JSON and headers only in `RecordMode::full`.
  using Responder = std::function<std::optional<Reply>(const RecordedRequest&)>;

  struct Options {
    std::string host = "127.0.0.1";
    /// 0 picks a free port.
    int port = 0;
    /// Connection threads. A keep-alive connection holds one for as long as it stays open, so
    /// this must be at least the number of connections clients keep open at once.
    std::size_t threads = 8;
    /// How long an idle keep-alive connection stays open.
    std::chrono::seconds keepAliveTimeout{5};
    RecordMode record = RecordMode::full;
    /// Both set: serve HTTPS with this PEM certificate and unencrypted PEM private key.
    std::optional<std::filesystem::path> certificateFile;
    std::optional<std::filesystem::path> keyFile;
    Observer observer;
    /// Serve the debug view: a page at "/" that shows the requests live and scripts the
    /// answers, with its JSON API under "/_debug/" (see DebugView.h).
    bool debugView = false;
  };

  /// A collector for plain HTTP on 127.0.0.1 and a free port.
  Collector();
  explicit Collector(Options options);
  /// A collector serving HTTPS on 127.0.0.1 and a free port.
  Collector(std::filesystem::path certificateFile, std::filesystem::path keyFile);
  /// Stops the server if it runs.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  /// The eleven endpoints, in the library's declaration order.
  static const std::vector<Endpoint>& endpoints();
  /// The endpoint with raw value `name` (case-sensitive), if any.
  static std::optional<Endpoint> endpointNamed(std::string_view name);

  /// Binds and starts serving; returns once the server accepts connections. False when it is
  /// already running, can't bind, or the TLS files don't load.
  bool start();
  /// Stops serving, ends delays in progress and closes open connections; waits for the server
  /// threads. Recorded requests and replies stay. Safe to call when stopped.
  void stop();
  bool isRunning() const;

  /// The bound port; 0 when not started.
  int port() const;
  /// "http://127.0.0.1:PORT" (or https).
  std::string origin() const;
  /// The base URL the library is given, e.g. "http://127.0.0.1:PORT/sdk/v4/".
  std::string baseUrl(std::string_view versionPath = "sdk/v4/") const;
  /// The full URL of endpoint `name`. Throws std::invalid_argument for an unknown name.
  std::string url(std::string_view name, std::string_view versionPath = "sdk/v4/") const;

  /// Replaces the reply used when nothing more specific applies.
  void setDefaultReply(Reply reply);
  /// Sets the standing reply of one endpoint.
  void setReply(std::string_view endpoint, Reply reply);
  /// Appends `times` copies of `reply` to the one-shot queue of `endpoint` (or `anyEndpoint`);
  /// each request uses up one, then answers fall back to the standing replies.
  void queueReply(std::string_view endpoint, Reply reply, std::size_t times = 1);
  /// Appends each of `replies`, in order, to the one-shot queue of `endpoint` (or `anyEndpoint`).
  void queueReplies(std::string_view endpoint, std::vector<Reply> replies);
  /// Installs (or with an empty function removes) the responder.
  void setResponder(Responder responder);
  /// Back to answering every request with `Reply::success()`: forgets queued and standing
  /// replies and, unless `keepResponder`, the responder.
  void resetReplies(bool keepResponder = false);
  /// Queued replies not yet used, for `endpoint` or `anyEndpoint`.
  std::size_t queuedReplies(std::string_view endpoint) const;

  /// Every recorded request, oldest first (a copy).
  std::vector<RecordedRequest> requests() const;
  /// The recorded requests to endpoint `name`, oldest first.
  std::vector<RecordedRequest> requests(std::string_view name) const;
  /// The "deviceToken" texts of the device-token requests, and the "notificationId" texts of the
  /// acknowledgements, oldest first; a request sent again (same "idempotencyId") counts once.
  std::vector<std::string> deviceTokens() const;
  std::vector<std::string> acknowledgedNotificationIds() const;
  /// Requests received since the last `clear`, unknown paths included.
  std::size_t requestCount() const;
  /// Requests to endpoint `name` received since the last `clear`.
  std::size_t requestCount(std::string_view name) const;
  /// Waits until at least `count` requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until at least `count` requests to endpoint `name` have arrived; false on time-out.
  bool waitForRequests(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until `condition` holds for the recorded requests; it runs under the recording lock,
  /// so it must not call back into the collector. Returns its last value.
  bool waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& condition,
                 std::chrono::milliseconds timeout) const;
  /// TCP connections accepted since the collector was made (whether or not a request came on
  /// them); `clear` leaves the count as it is.
  std::size_t connectionCount() const;
  /// Forgets recorded requests and counts (replies stay).
  void clear();

 private:
  struct Queues;

  void handle(const httplib::Request& request, httplib::Response& response);
  RecordedRequest record(const httplib::Request& request, int endpointIndex, std::string_view versionPath);
  Reply chooseReply(int endpointIndex, const RecordedRequest& recorded);
  std::vector<std::string> textsOf(std::string_view endpoint, const std::string& key) const;
  bool sleepUnlessStopping(std::chrono::milliseconds delay);
  void closeConnectionsOnPort(int port, const std::string* remoteAddress, int remotePort) const;
  std::size_t countFor(int endpointIndex) const;
  static int indexOf(std::string_view name, bool allowAny);

  const Options options_;

  // Guarded by lifecycleMutex_: the server object, its thread and the bound port.
  mutable std::mutex lifecycleMutex_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serverThread_;
  int port_ = 0;

  std::atomic<std::size_t> connections_{0};

  // Guarded by stopMutex_: set while stopping so that delays end early.
  std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;

  // Guarded by replyMutex_: every reply setting.
  mutable std::mutex replyMutex_;
  std::unique_ptr<Queues> replies_;

  // The debug view's entries (fed only with `Options::debugView`); thread-safe on its own.
  std::unique_ptr<DebugLog> debugLog_;

  // Guarded by recordMutex_: recorded requests and counts; recorded_ is signalled on each arrival.
  mutable std::mutex recordMutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::size_t> counts_;  // one per endpoint, then one for unknown paths
  std::size_t total_ = 0;
};

}  // namespace pulsegram::collector
