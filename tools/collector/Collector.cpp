/*
 * Runs the in-process HTTP or HTTPS collector: `start` builds an httplib server whose catch-all
 * routes send every request to `handle`. `handle` looks the path up in a table built from the
 * version prefixes and the endpoint table, and records the request through `record`, which updates
 * counts and wakes waiters. It then picks a reply (placeholder image, 404, 405, or `chooseReply`),
 * waits out any delay through `sleepUnlessStopping`, and writes, drops or truncates the answer.
 * `stop` raises `stopping_` to end those delays, shuts down open sockets found through
 * `closeConnectionsOnPort`, and joins the server thread. Four mutexes split the state: lifecycle,
 * stop flag, reply settings and recordings.
 */
#include "collector/Collector.h"

#include "collector/DebugLog.h"
#include "collector/DebugView.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "dispatch/ServerEndpoint.h"

namespace pulsegram::collector {
namespace {

// Each prefix ends in a slash and has no leading one; `routes` and `baseUrl` supply the leading
// "/".
constexpr std::string_view kVersionPaths[] = {"sdk/v4/", "sdk/v3/"};

// The library's own endpoint table, as names and paths.
constexpr auto kEndpoints = [] {
  // Position i here is the endpoint index used everywhere else: the slot in `Queues::standing` and
  // `Queues::queued`, and in `counts_`.
  std::array<Endpoint, kEndpointTable.size()> endpoints{};
  for (std::size_t i = 0; i < kEndpointTable.size(); ++i) {
    endpoints[i] = {kEndpointTable[i].rawValue, kEndpointTable[i].path};
  }
  return endpoints;
}();

// Both markers are negative, so `record` treats them as "no endpoint" and counts them in the extra
// unknown slot.
constexpr int kAny = -1;
constexpr int kUnknown = -2;

// `versionPath` views a `kVersionPaths` literal, which has static storage, so the view stays valid
// for the whole run.
struct Route {
  int endpoint;
  std::string_view versionPath;
};

// Exact, case-sensitive request paths ("/sdk/v4/analytics/logevents") to their endpoints.
const std::unordered_map<std::string, Route>& routes() {
  // Built once, on first use, under the thread-safe initialisation of a function-local static. It
  // is never deleted, so it stays usable even during static destruction. It holds one entry per
  // prefix and endpoint, e.g. "/sdk/v3/" plus each endpoint path; `emplace` keeps the first index
  // if two paths collide.
  static const auto* table = [] {
    auto* made = new std::unordered_map<std::string, Route>();
    for (auto version : kVersionPaths) {
      for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
        std::string path = "/";
        path.append(version).append(kEndpoints[i].path);
        made->emplace(std::move(path), Route{static_cast<int>(i), version});
      }
    }
    return made;
  }();
  return *table;
}

// Address and port of a socket name, in the text form httplib reports.
bool describe(const sockaddr_storage& address, std::string& host, int& port) {
  // INET6_ADDRSTRLEN is large enough for either family's text form.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return false;
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return false;
    port = ntohs(v6->sin6_port);
  } else {
    // Any other family, such as a Unix socket, is rejected; `closeConnectionsOnPort` then skips
    // that descriptor.
    return false;
  }
  host = text;
  return true;
}

}  // namespace

// Reply queues and standing replies; guarded by Collector::replyMutex_.
struct Collector::Queues {
  // Default-constructed, so it is `Reply::success()` until `setDefaultReply` replaces it.
  Reply fallback;
  // An empty optional means the endpoint has no standing reply, and `chooseReply` falls through to
  // `fallback`.
  std::vector<std::optional<Reply>> standing = std::vector<std::optional<Reply>>(kEndpoints.size());
  std::vector<std::deque<Reply>> queued = std::vector<std::deque<Reply>>(kEndpoints.size());
  std::deque<Reply> queuedForAny;
  // Held through a shared_ptr so that `chooseReply` can copy it under the lock and call it after
  // releasing the lock, even if `setResponder` replaces it meanwhile.
  std::shared_ptr<const Responder> responder;
};

// `dump()` with no indent yields compact text.
Reply Reply::json(const nlohmann::json& value, int status) {
  Reply reply;
  reply.status = status;
  reply.body = value.dump();
  return reply;
}

Reply Reply::text(std::string body, std::string contentType, int status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

// Status and body keep their defaults; only `handle` acts on `connection`.
Reply Reply::dropped() {
  Reply reply;
  reply.connection = Connection::drop;
  return reply;
}

Reply Reply::truncated() {
  Reply reply;
  reply.connection = Connection::truncate;
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The size check comes first, so only whole names match: "Host" does not match "Hos". The
    // first matching entry wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

Collector::Collector() : Collector(Options{}) {}

// `counts_` has one slot per endpoint plus a final slot for unknown paths.
Collector::Collector(Options options)
    : options_(std::move(options)),
      replies_(std::make_unique<Queues>()),
      debugLog_(std::make_unique<DebugLog>()),
      counts_(kEndpoints.size() + 1) {}

Collector::Collector(std::filesystem::path certificateFile, std::filesystem::path keyFile)
    : Collector([&] {
        Options options;
        options.certificateFile = std::move(certificateFile);
        options.keyFile = std::move(keyFile);
        return options;
      }()) {}

// `stop` returns at once when the server isn't running.
Collector::~Collector() { stop(); }

const std::vector<Endpoint>& Collector::endpoints() {
  static const std::vector<Endpoint> list(kEndpoints.begin(), kEndpoints.end());
  return list;
}

std::optional<Endpoint> Collector::endpointNamed(std::string_view name) {
  for (const auto& endpoint : kEndpoints) {
    if (endpoint.name == name) return endpoint;
  }
  return std::nullopt;
}

// "*" is accepted only with `allowAny`; otherwise it throws like any other unknown name, e.g.
// `url("*")`.
int Collector::indexOf(std::string_view name, bool allowAny) {
  if (allowAny && name == anyEndpoint) return kAny;
  for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
    if (kEndpoints[i].name == name) return static_cast<int>(i);
  }
  throw std::invalid_argument("unknown endpoint: " + std::string(name));
}

namespace {

// The server's pool of connection threads, counting each connection it is handed: the server
// hands over every connection it accepts, one task each.
class CountingThreadPool final : public httplib::TaskQueue {
 public:
  CountingThreadPool(std::size_t threads, std::atomic<std::size_t>& accepted)
      : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> task) override {
    // Counted before the task is handed to the pool, so `connectionCount` includes connections
    // still waiting for a free thread.
    accepted_.fetch_add(1);
    pool_.enqueue(std::move(task));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<std::size_t>& accepted_;
};

}  // namespace

std::size_t Collector::connectionCount() const { return connections_.load(); }

bool Collector::start() {
  // The lifecycle lock is held for the whole of `start`, so it cannot interleave with `stop`.
  std::lock_guard lifecycle(lifecycleMutex_);
  if (server_) return false;

  std::unique_ptr<httplib::Server> server;
  if (options_.certificateFile || options_.keyFile) {
    // Exactly one TLS file set is a configuration error, not a fallback to plain HTTP.
    if (!options_.certificateFile || !options_.keyFile) return false;
    server =
        std::make_unique<httplib::SSLServer>(options_.certificateFile->c_str(), options_.keyFile->c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // False for an SSL server whose certificate or key failed to load.
  if (!server->is_valid()) return false;

  // A thread count of 0 is raised to 1.
  const std::size_t threads = std::max<std::size_t>(options_.threads, 1);
  // httplib calls this factory to create its task queue. The pool keeps a reference to
  // `connections_`, and `stop` resets the server before the collector dies.
  server->new_task_queue = [this, threads] { return new CountingThreadPool(threads, connections_); };
  // Clients reuse their connections for as long as they like: a benchmark pushes thousands
  // of requests over a handful of them.
  server->set_keep_alive_max_count(std::numeric_limits<int>::max());
  server->set_keep_alive_timeout(options_.keepAliveTimeout.count());
  server->set_tcp_nodelay(true);
  // The debug view's routes come first: they are the collector's own, not the library's.
  if (options_.debugView) {
    debugLog_->start();
    addDebugRoutes(*server, *this, *debugLog_);
  }
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  // The catch-all patterns send every path, unknown ones included, to `handle`, so 404s and 405s
  // are recorded too.
  server->Post(".*", handler);
  server->Get(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);

  int bound = options_.port;
  if (bound == 0) {
    // `bind_to_any_port` returns the chosen port, or a negative value on failure.
    bound = server->bind_to_any_port(options_.host);
    if (bound < 0) return false;
  } else if (!server->bind_to_port(options_.host, bound)) {
    return false;
  }

  {
    std::lock_guard stop(stopMutex_);
    // Cleared so that a previous `stop` does not cut this run's delays short.
    stopping_ = false;
  }
  auto* running = server.get();
  // Set when `listen_after_bind` returns, whether because the server stopped or because listening
  // failed.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  serverThread_ = std::thread([running, finished] {
    running->listen_after_bind();
    *finished = true;
  });
  // The listening socket already queues connections; waiting for the accept loop makes a stop()
  // that follows at once take effect instead of being missed.
  while (!running->is_running() && !*finished) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // The thread ended before the server reported running, so listening failed. The local `server`
  // is destroyed on return and `server_` stays empty.
  if (*finished) {
    serverThread_.join();
    return false;
  }
  // `server_` is set only after success, so `isRunning` stays false until the accept loop runs.
  server_ = std::move(server);
  port_ = bound;
  return true;
}

void Collector::stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (!server_) return;
  {
    std::lock_guard stop(stopMutex_);
    stopping_ = true;
  }
  // Wakes handlers sleeping in `sleepUnlessStopping`; they then drop their connections.
  stopChanged_.notify_all();
  debugLog_->stop();  // ends the debug view's event streams, which hold server threads
  server_->stop();
  // Idle keep-alive connections would otherwise hold their threads until their time-out.
  closeConnectionsOnPort(port_, nullptr, 0);
  // The thread returns from `listen_after_bind` after `server_->stop()`.
  if (serverThread_.joinable()) serverThread_.join();
  server_.reset();
  port_ = 0;
}

bool Collector::isRunning() const {
  std::lock_guard lifecycle(lifecycleMutex_);
  return server_ != nullptr;
}

int Collector::port() const {
  std::lock_guard lifecycle(lifecycleMutex_);
  return port_;
}

std::string Collector::origin() const {
  const bool tls = options_.certificateFile.has_value();
  std::string host = options_.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::string Collector::baseUrl(std::string_view versionPath) const {
  return origin() + "/" + std::string(versionPath);
}

std::string Collector::url(std::string_view name, std::string_view versionPath) const {
  const int index = indexOf(name, false);
  // For example, "logEvents" gives origin + "/sdk/v4/" + "analytics/logevents".
  return baseUrl(versionPath) + std::string(kEndpoints[static_cast<std::size_t>(index)].path);
}

void Collector::setDefaultReply(Reply reply) {
  std::lock_guard lock(replyMutex_);
  replies_->fallback = std::move(reply);
}

void Collector::setReply(std::string_view endpoint, Reply reply) {
  // Validated before locking, so the exception never leaves with the lock held. "*" is rejected
  // here.
  const auto index = static_cast<std::size_t>(indexOf(endpoint, false));
  std::lock_guard lock(replyMutex_);
  replies_->standing[index] = std::move(reply);
}

void Collector::queueReply(std::string_view endpoint, Reply reply, std::size_t times) {
  // With `times` 0 nothing is queued.
  queueReplies(endpoint, std::vector<Reply>(times, reply));
}

void Collector::queueReplies(std::string_view endpoint, std::vector<Reply> replies) {
  const int index = indexOf(endpoint, true);
  std::lock_guard lock(replyMutex_);
  auto& queue = index == kAny ? replies_->queuedForAny : replies_->queued[static_cast<std::size_t>(index)];
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

void Collector::setResponder(Responder responder) {
  // An empty function is stored as null, so `chooseReply` skips it.
  auto shared = responder ? std::make_shared<const Responder>(std::move(responder)) : nullptr;
  std::lock_guard lock(replyMutex_);
  replies_->responder = std::move(shared);
}

void Collector::resetReplies(bool keepResponder) {
  // Built before locking. The lock guard is declared after `fresh`, so it is released before
  // `fresh`, now holding the old queues, is destroyed.
  auto fresh = std::make_unique<Queues>();
  std::lock_guard lock(replyMutex_);
  if (keepResponder) fresh->responder = replies_->responder;
  replies_.swap(fresh);
}

std::size_t Collector::queuedReplies(std::string_view endpoint) const {
  const int index = indexOf(endpoint, true);
  std::lock_guard lock(replyMutex_);
  return index == kAny ? replies_->queuedForAny.size()
                       : replies_->queued[static_cast<std::size_t>(index)].size();
}

std::vector<RecordedRequest> Collector::requests() const {
  std::lock_guard lock(recordMutex_);
  return requests_;
}

std::vector<RecordedRequest> Collector::requests(std::string_view name) const {
  // Called only to throw for an unknown name. Requests to unknown paths have an empty `endpoint`
  // and never match here.
  indexOf(name, false);
  std::vector<RecordedRequest> matching;
  std::lock_guard lock(recordMutex_);
  for (const auto& request : requests_) {
    if (request.endpoint == name) matching.push_back(request);
  }
  return matching;
}

std::vector<std::string> Collector::textsOf(std::string_view endpoint, const std::string& key) const {
  std::vector<std::string> texts;
  std::set<std::string> seen;
  for (const auto& request : requests(endpoint)) {
    // Without `RecordMode::full`, no request has `json`, so the result is empty.
    if (!request.json || !request.json->is_object()) continue;
    const auto text = request.json->find(key);
    const auto id = request.json->find("idempotencyId");
    if (text == request.json->end() || !text->is_string()) continue;
    // The key check above runs before this insert, so a request lacking the key doesn't mark its
    // id as seen. Example: ids "a", "a" and none give two texts. Requests without a string id are
    // always kept.
    if (id != request.json->end() && id->is_string() && !seen.insert(id->get<std::string>()).second) continue;
    texts.push_back(text->get<std::string>());
  }
  return texts;
}

std::vector<std::string> Collector::deviceTokens() const { return textsOf("newDeviceToken", "deviceToken"); }

std::vector<std::string> Collector::acknowledgedNotificationIds() const {
  return textsOf("acknowledgePushNotification", "notificationId");
}

std::size_t Collector::requestCount() const {
  std::lock_guard lock(recordMutex_);
  // Includes requests to unknown paths.
  return total_;
}

std::size_t Collector::requestCount(std::string_view name) const { return countFor(indexOf(name, false)); }

std::size_t Collector::countFor(int endpointIndex) const {
  std::lock_guard lock(recordMutex_);
  return counts_[static_cast<std::size_t>(endpointIndex)];
}

bool Collector::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(recordMutex_);
  // Returns true immediately if the count is already reached. `record` notifies after each
  // increment; `clear` does not notify.
  return recorded_.wait_for(lock, timeout, [&] { return total_ >= count; });
}

bool Collector::waitForRequests(std::string_view name, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  const auto index = static_cast<std::size_t>(indexOf(name, false));
  std::unique_lock lock(recordMutex_);
  return recorded_.wait_for(lock, timeout, [&] { return counts_[index] >= count; });
}

bool Collector::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& condition,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(recordMutex_);
  return recorded_.wait_for(lock, timeout, [&] { return condition(requests_); });
}

void Collector::clear() {
  std::lock_guard lock(recordMutex_);
  requests_.clear();
  // The unknown-path slot is zeroed too; `connections_` is left alone.
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
}

RecordedRequest Collector::record(const httplib::Request& request, int endpointIndex,
                                  std::string_view versionPath) {
  RecordedRequest recorded;
  // Taken before the lock, so the times reflect arrival rather than lock contention.
  recorded.receivedAt = std::chrono::system_clock::now();
  recorded.receivedSteady = std::chrono::steady_clock::now();
  if (endpointIndex >= 0) recorded.endpoint = kEndpoints[static_cast<std::size_t>(endpointIndex)].name;
  recorded.method = request.method;
  recorded.path = request.path;
  recorded.versionPath = versionPath;
  recorded.remoteAddress = request.remote_addr;
  recorded.remotePort = request.remote_port;
  recorded.body = request.body;  // the responder and the observer see it in every mode
  if (options_.record == RecordMode::full) {
    recorded.headers.assign(request.headers.begin(), request.headers.end());
    // Parsing without exceptions yields a discarded value for invalid or empty bodies, leaving
    // `json` unset.
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (!parsed.is_discarded()) recorded.json = std::move(parsed);
  }

  const auto slot = endpointIndex >= 0 ? static_cast<std::size_t>(endpointIndex) : kEndpoints.size();
  {
    std::lock_guard lock(recordMutex_);
    ++counts_[slot];
    ++total_;
    // `countsOnly` still counts; the returned copy is filled the same way in every mode.
    if (options_.record != RecordMode::countsOnly) requests_.push_back(recorded);
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  recorded_.notify_all();
  return recorded;
}

// Called only with a known endpoint index, never `kAny` or `kUnknown`.
Reply Collector::chooseReply(int endpointIndex, const RecordedRequest& recorded) {
  std::shared_ptr<const Responder> responder;
  {
    std::lock_guard lock(replyMutex_);
    auto& own = replies_->queued[static_cast<std::size_t>(endpointIndex)];
    // The endpoint's own queue is tried before the shared "*" queue.
    for (auto* queue : {&own, &replies_->queuedForAny}) {
      if (!queue->empty()) {
        Reply next = std::move(queue->front());
        queue->pop_front();
        return next;
      }
    }
    responder = replies_->responder;
  }
  // Outside the lock, so a responder may reconfigure the collector.
  if (responder) {
    if (auto chosen = (*responder)(recorded)) return std::move(*chosen);
  }
  std::lock_guard lock(replyMutex_);
  const auto& standing = replies_->standing[static_cast<std::size_t>(endpointIndex)];
  // Returned as a copy, so the standing reply stays for later requests.
  return standing ? *standing : replies_->fallback;
}

bool Collector::sleepUnlessStopping(std::chrono::milliseconds delay) {
  std::unique_lock lock(stopMutex_);
  // True when the whole delay passed. False when `stopping_` is set, immediately if it already
  // was.
  return !stopChanged_.wait_for(lock, delay, [this] { return stopping_; });
}

void Collector::closeConnectionsOnPort(int port, const std::string* remoteAddress, int remotePort) const {
  // httplib doesn't hand its connection sockets to handlers; find them by their addresses.
  std::error_code error;
  // With the error_code overload, a failure to open the directory gives an empty loop instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Descriptors that aren't sockets fail here and are skipped.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    std::string localHost;
    int localPort = 0;
    // Only sockets whose local port is the collector's port pass: server-side connections, not
    // clients connected to it from this process.
    if (!describe(local, localHost, localPort) || localPort != port) continue;
    sockaddr_storage peer{};
    length = sizeof peer;
    // The listening socket has no peer, so it fails here and is never shut down.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    std::string peerHost;
    int peerPort = 0;
    if (!describe(peer, peerHost, peerPort)) continue;
    if (remoteAddress && (peerPort != remotePort || peerHost != *remoteAddress)) continue;
    // `shutdown` leaves the descriptor open for httplib to close, but makes its pending reads and
    // writes fail.
    shutdown(fd, SHUT_RDWR);
    // A specific peer matches one connection, so the scan stops there. With null it goes on
    // through all of them.
    if (remoteAddress) return;
  }
}

// A small 16:9 PNG, a blue-to-violet gradient: the image of every pop-up a scenario points at
// the collector (it fills whatever frame shows it).
constexpr unsigned char kPlaceholderPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x09, 0x08, 0x02, 0x00, 0x00, 0x00, 0xb4, 0x48, 0x3b,
    0x65, 0x00, 0x00, 0x00, 0x41, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xb0, 0x6e, 0xfa, 0xe6,
    0x50, 0xf3, 0xd5, 0xad, 0xfc, 0x8b, 0x4f, 0xd1, 0xe7, 0xa0, 0x9c, 0x4f, 0x11, 0xe9, 0x9f, 0xe2,
    0x92, 0x3e, 0xa6, 0xc4, 0x7e, 0xc8, 0x0c, 0x7f, 0x9f, 0x1f, 0xf4, 0xae, 0xd4, 0xf7, 0x5d, 0xb5,
    0xc7, 0xdb, 0x46, 0xa7, 0x37, 0xed, 0xb6, 0xaf, 0x7b, 0x2d, 0x5e, 0x4d, 0x36, 0x7e, 0xc5, 0x30,
    0xaa, 0x61, 0x50, 0x68, 0x00, 0x00, 0x33, 0xeb, 0xf3, 0x25, 0xc0, 0x25, 0x43, 0x99, 0x00, 0x00,
    0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void Collector::handle(const httplib::Request& request, httplib::Response& response) {
  const auto& table = routes();
  const auto route = table.find(request.path);
  const int endpointIndex = route == table.end() ? kUnknown : route->second.endpoint;
  const auto versionPath = route == table.end() ? std::string_view() : route->second.versionPath;
  // Recorded before the reply is chosen, so 404s, 405s and image requests are counted as well.
  const RecordedRequest recorded = record(request, endpointIndex, versionPath);

  Reply reply;
  if (endpointIndex == kUnknown && request.method == "GET" && request.path.starts_with(kImagesPath)) {
    reply = Reply::text(std::string(std::begin(kPlaceholderPng), std::end(kPlaceholderPng)), "image/png");
  } else if (endpointIndex == kUnknown) {
    reply = Reply::text("Not Found", "text/plain", 404);
  } else if (request.method != "POST") {
    // A known path with any method but POST gets 405, with the one allowed method named.
    reply = Reply::text("Method Not Allowed", "text/plain", 405).withHeader("Allow", "POST");
  } else {
    reply = chooseReply(endpointIndex, recorded);
  }
  // The observer sees the chosen reply before any delay, and before a stop can turn it into a
  // drop.
  if (options_.observer) options_.observer(recorded, reply);
  if (options_.debugView) debugLog_->append(recorded, reply);

  // A delay cut short by `stop` becomes a drop, so the handler ends promptly.
  if (reply.delay.count() > 0 && !sleepUnlessStopping(reply.delay)) {
    reply.connection = Reply::Connection::drop;
  }

  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  response.status = reply.status;
  switch (reply.connection) {
    case Reply::Connection::answer: response.set_content(reply.body, reply.contentType); break;
    case Reply::Connection::drop:
      // Shuts down only this request's socket, matched by its local port and its peer's address
      // and port.
      closeConnectionsOnPort(request.local_port, &request.remote_addr, request.remote_port);
      // Whatever httplib tries to write now fails, and it closes the connection.
      response.set_content(reply.body.empty() ? std::string("-") : reply.body, reply.contentType);
      break;
    case Reply::Connection::truncate: {
      // The length is at least 2. A 20-byte body announces 20 and sends 10. A body shorter than 2
      // bytes announces 2 and sends none.
      const std::size_t length = std::max<std::size_t>(reply.body.size(), 2);
      // Copied into a shared_ptr so the provider owns its data after `handle` returns.
      auto body = std::make_shared<std::string>(reply.body);
      response.set_content_provider(length, reply.contentType,
                                    [body, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // Half the body, then a failure that makes httplib close the
                                      // connection.
                                      if (offset == 0 && body->size() >= 2)
                                        sink.write(body->data(), length / 2);
                                      return false;
                                    });
      break;
    }
  }
}

}  // namespace pulsegram::collector
