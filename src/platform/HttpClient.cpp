/*
 * Sends HTTP requests through libcurl's multi interface on one background network thread.
 * `HttpClient::send` checks the sending gate, parses and vets the URL, builds the header list and
 * packs it all into a Transfer. `NetworkEngine::submit` queues the Transfer under a mutex and
 * wakes the thread. The thread moves queued transfers onto reused easy handles, drives them with
 * perform and poll, and passes each finished one to `finish`, which delivers a response or an
 * error on the global background queue. `stop` ends the thread and fails whatever is queued or
 * under way, and later submissions fail at once.
 */
#include "platform/HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/ThreadPriority.h"

namespace pulsegram::platform {
namespace {

// Per-host and overall connection caps for the multi handle, and how many connections libcurl
// keeps in its cache for reuse.
constexpr long kMaxHostConnections = 8;
constexpr long kMaxTotalConnections = 32;
constexpr long kConnectionCacheSize = 16;
// At most this many finished easy handles are kept in idle_ for reuse; any more are cleaned up by
// their EasyHandle.
constexpr std::size_t kIdleEasyHandles = 8;
// Upper bound of one wait for socket activity; new requests interrupt it through a wake-up.
constexpr int kPollTimeoutMs = 1000;

// True only on the thread running NetworkEngine::run; HttpClient::isNetworkThread reads it.
thread_local bool tIsNetworkThread = false;

// Runs curl_global_init once per process, before any other libcurl call of the library.
bool curlInitialised() {
  // A function-local static is initialised exactly once, even with concurrent callers, and a
  // failure is remembered: every later call returns false without retrying.
  static const bool ok = [] {
    keepCryptoUntilExit();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ok;
}

// Each char goes to std::tolower as unsigned char, because bytes above 127 would otherwise be
// negative values that tolower does not accept.
std::string lowercased(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Strips spaces, tabs, CR and LF from both ends, and an empty or all-blank view gives an empty
// view. Example: "  Content-Type \r\n" has first = 2 and last = 13, so it becomes "Content-Type".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Move-only owners of libcurl handles.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// The libcurl code becomes the error code in kHttpClientErrorDomain and the URL goes under
// kFailingURLStringKey. The message is libcurl's text for the code, followed by ": detail" when
// there is a detail.
Error clientError(CURLcode code, const std::string& url, std::string detail = {}) {
  std::string text = curl_easy_strerror(code);
  if (!detail.empty()) text += ": " + detail;
  return makeError(kHttpClientErrorDomain, static_cast<long>(code), {{kFailingURLStringKey, url}},
                   std::move(text));
}

// Returns a copy of one part of a parsed URL, or nullopt when libcurl reports the part missing.
// CurlString frees libcurl's allocation after the copy.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

bool isLoopbackHost(std::string_view hostText) {
  std::string host = lowercased(hostText);
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// Owns the libcurl URL handle that later becomes the transfer's CURLOPT_CURLU.
struct ParsedURL {
  UrlHandle handle;
  bool loopback = false;
};

// Parses with libcurl's own URL parser, so what is checked is exactly what gets sent.
std::variant<ParsedURL, Error> parseURL(const std::string& text) {
  if (!curlInitialised()) return clientError(CURLE_FAILED_INIT, text);
  UrlHandle handle(curl_url());
  if (!handle) return clientError(CURLE_OUT_OF_MEMORY, text);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return clientError(CURLE_URL_MALFORMAT, text, curl_url_strerror(rc));
  }
  auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return clientError(CURLE_URL_MALFORMAT, text, "the URL has no scheme");
  std::string lowerScheme = lowercased(*scheme);
  if (lowerScheme != "http" && lowerScheme != "https") {
    return clientError(CURLE_UNSUPPORTED_PROTOCOL, text, "only https URLs are sent");
  }
  auto host = urlPart(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return clientError(CURLE_URL_MALFORMAT, text, "the URL has no host");
  bool loopback = isLoopbackHost(*host);
  if (lowerScheme == "http" && !loopback) {
    return clientError(CURLE_UNSUPPORTED_PROTOCOL, text,
                       "plain HTTP is only allowed to loopback hosts; use https");
  }
  return ParsedURL{std::move(handle), loopback};
}

using Outcome = std::variant<HttpResponse, Error>;

// Completes `source` on the global background queue: continuations never run on the network
// thread (they could stall every transfer) nor on the caller's thread before `post` returns.
void deliver(TaskCompletionSource<HttpResponse> source, Outcome outcome) {
  // The outcome is moved into the queued task, so the caller can free its Transfer as soon as
  // deliver returns. An error completes through trySetError and a response through setResult.
  DispatchQueue::globalBackground()->async([source, outcome = std::move(outcome)]() mutable {
    if (auto* error = std::get_if<Error>(&outcome)) {
      source.trySetError(std::move(*error));
    } else {
      source.setResult(std::move(std::get<HttpResponse>(outcome)));
    }
  });
}

// One request from submission until its completion is handed on.
struct Transfer {
  // Kept exactly as given, for the kFailingURLStringKey of every error.
  std::string url;
  // libcurl reads the request URL from this handle through CURLOPT_CURLU, so it has to live as
  // long as the easy handle uses it.
  UrlHandle parsedURL;
  bool loopback = false;
  std::shared_ptr<const std::string> body;  // null: a GET
  // Built in send. The easy handle points at this list through CURLOPT_HTTPHEADER, so the list
  // must live until the transfer ends.
  HeaderList headers;
  HttpOptions options;
  TaskCompletionSource<HttpResponse> source;

  // Filled on the network thread only.
  EasyHandle easy;
  // onHeader and onBody fill this while data arrives, and finish sets the status.
  HttpResponse response;
  // Set by onBody when the size cap aborts the transfer, so finish reports the cap instead of
  // libcurl's write-error text.
  bool bodyTooLarge = false;
  // libcurl writes its detailed message here through CURLOPT_ERRORBUFFER; the buffer stays empty
  // when there is none.
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Appends each chunk unless the total would exceed maxResponseBodySize. Example: with a 1000-byte
// cap and 900 bytes held, a 200-byte chunk makes 1100 > 1000, so it sets bodyTooLarge and returns
// 0. Returning less than the chunk size, as it also does when append throws, makes libcurl abort.
// Being noexcept, the callback lets no exception cross into libcurl's C code.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (transfer->response.body.size() + length > transfer->options.maxResponseBodySize) {
    transfer->bodyTooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  try {
    transfer->response.body.append(data, length);
  } catch (...) {
    return 0;
  }
  return length;
}

// libcurl calls this once for each raw header line, including status lines and the blank line that
// ends a block. Names are lowercased and both parts trimmed, so a repeated header keeps only its
// last value. Lines without a colon, such as the blank terminator, are ignored.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  try {
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim 1xx one): only the final one's headers count.
      transfer->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->response.headers[lowercased(trimmed(line.substr(0, colon)))] =
          std::string(trimmed(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;
  }
  return length;
}

/// The one network thread with its multi handle. Made on first use, never destroyed: the
/// thread may still be waiting on sockets while the process exits, unless `stop` ended it.
class NetworkEngine {
 public:
  static NetworkEngine& shared() {
    static auto* engine = new NetworkEngine;
    return *engine;
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    std::unique_lock lock(mutex_);
    // Once stop has run, the transfer fails with the shut-down error. If the multi handle was
    // never made, it fails with CURLE_FAILED_INIT. The lock is released before deliver.
    if (stopping_ || multi_ == nullptr) {
      auto error = stopping_ ? shutDown(transfer->url) : clientError(CURLE_FAILED_INIT, transfer->url);
      lock.unlock();
      deliver(transfer->source, std::move(error));
      return;
    }
    incoming_.push_back(std::move(transfer));
    // The thread starts on the first accepted transfer; later submissions only queue and wake it.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Thread-safe by libcurl's contract; a wake-up before the thread polls is kept for it. Under
    // the lock, so that `stop` can't clean the handle up in between.
    curl_multi_wakeup(multi_);
  }

  /// Ends the network thread: transfers under way or waiting fail with a shut-down error, and
  /// the handles are cleaned up. Later transfers fail at once.
  void stop() {
    // stopping_ is set and the thread taken under the lock. The wake-up then lets run see the flag
    // at once instead of after up to kPollTimeoutMs.
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      thread = std::move(thread_);
      if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    if (thread.joinable()) {
      // A std::thread cannot join itself, so on the network thread stop detaches and returns. run
      // then exits at its next check of stopping_.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // called from a completion on this thread: it ends after this returns
        return;
      }
      thread.join();
    }
    // The thread is gone: what it held is this thread's to fail and free.
    std::deque<std::unique_ptr<Transfer>> waiting;
    {
      std::lock_guard lock(mutex_);
      waiting.swap(incoming_);
    }
    for (auto& transfer : waiting) deliver(transfer->source, shutDown(transfer->url));
    // Each easy handle is removed from the multi handle before active_.clear() frees its Transfer,
    // which owns that handle.
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      deliver(transfer->source, shutDown(transfer->url));
    }
    active_.clear();
    idle_.clear();
    std::lock_guard lock(mutex_);
    // Cleaned up and set to null under mutex_, so a concurrent submit cannot wake a handle that
    // was already freed.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

 private:
  // If global init or curl_multi_init fails, multi_ stays null and every submit fails with
  // CURLE_FAILED_INIT.
  NetworkEngine() {
    if (!curlInitialised()) return;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxTotalConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionCacheSize);
  }

  // Each round takes everything queued, starts it, and lets libcurl do all ready work. It then
  // delivers what finished and waits for socket activity, a wake-up from submit or stop, or
  // kPollTimeoutMs at most. stopping_ is checked only at the top of a round.
  void run() {
    tIsNetworkThread = true;
    runAtBackgroundPriority();
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        arrived.swap(incoming_);
      }
      for (auto& transfer : arrived) start(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
    }
  }

  // Reuses the most recently recycled handle, reset so that no option of its last transfer carries
  // over. Otherwise it makes a new handle, which may be null; start reports that case.
  EasyHandle takeEasyHandle() {
    if (idle_.empty()) return EasyHandle(curl_easy_init());
    EasyHandle easy = std::move(idle_.back());
    idle_.pop_back();
    curl_easy_reset(easy.get());
    return easy;
  }

  // Configures the easy handle entirely from the Transfer, then adds it to the multi handle. On
  // success the Transfer moves into active_, keyed by its easy handle, which is how
  // collectFinished finds it again.
  void start(std::unique_ptr<Transfer> transfer) {
    transfer->easy = takeEasyHandle();
    CURL* easy = transfer->easy.get();
    if (easy == nullptr) {
      deliver(transfer->source, clientError(CURLE_FAILED_INIT, transfer->url));
      return;
    }
    const HttpOptions& options = transfer->options;
    curl_easy_setopt(easy, CURLOPT_CURLU, transfer->parsedURL.get());
    // Only http and https are allowed and redirects are not followed, so a Location header cannot
    // lead to a scheme or host that parseURL never checked.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // With threads in the process, this keeps libcurl from using signals for its time-outs.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // POSTFIELDS points into the shared body string instead of copying it; the Transfer's body
    // pointer keeps that string alive. An empty body still sends a POST with size 0.
    if (transfer->body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body->data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
    // An empty string makes libcurl offer every encoding it supports and decode the response, so
    // onBody counts decoded bytes against the cap.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Each time-out is clamped to at least 1 ms, because libcurl takes 0 to mean no time-out.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, options.totalTimeout.count())));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, options.connectTimeout.count())));
    // Less than a byte a second for the stall time-out (whole seconds, at least one) ends it.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Example: a stall time-out of 2.5 s is rounded up to 3 s, and 0 becomes 1 s.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(
                         1, std::chrono::ceil<std::chrono::seconds>(options.stallTimeout).count())));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // send has already put the process-wide default here when the options named no CA file. When
    // both are empty, libcurl's built-in CA setup applies.
    if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    // A proxy taken from the environment must never see loopback traffic.
    if (transfer->loopback) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());

    // On failure the easy handle goes back to idle_, and the Transfer is freed when this returns.
    if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
      deliver(transfer->source, clientError(CURLE_FAILED_INIT, transfer->url, curl_multi_strerror(rc)));
      recycle(std::move(transfer->easy));
      return;
    }
    active_.emplace(easy, std::move(transfer));
  }

  // Drains every message libcurl has queued, acting only on DONE. A handle missing from active_ is
  // skipped after it has already been removed from the multi handle.
  void collectFinished() {
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal: copy what is needed first.
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto node = active_.extract(easy);
      if (node.empty()) continue;
      finish(std::move(node.mapped()), result);
    }
  }

  // A completed exchange counts as success whatever its HTTP status: a 404 is delivered as a
  // response with status 404. A failure carries libcurl's code, with the size-cap text or the
  // error buffer as its detail.
  void finish(std::unique_ptr<Transfer> transfer, CURLcode result) {
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      transfer->response.status = status;
      deliver(transfer->source, std::move(transfer->response));
    } else {
      std::string detail = transfer->bodyTooLarge
                               ? "the response body is larger than " +
                                     std::to_string(transfer->options.maxResponseBodySize) + " bytes"
                               : std::string(transfer->errorBuffer);
      deliver(transfer->source, clientError(result, transfer->url, std::move(detail)));
    }
    // Only the easy handle is kept; the Transfer, with its URL handle and header list, is freed on
    // return.
    recycle(std::move(transfer->easy));
  }

  // Keeps at most kIdleEasyHandles handles. A null handle, or one more than that, is cleaned up
  // when easy goes out of scope.
  void recycle(EasyHandle easy) {
    if (easy && idle_.size() < kIdleEasyHandles) idle_.push_back(std::move(easy));
  }

  // Every transfer that stop rejects or cuts off fails with this code and message.
  static Error shutDown(const std::string& url) {
    return clientError(CURLE_ABORTED_BY_CALLBACK, url, "the library was shut down");
  }

  // Set in the constructor; used by the network thread, by curl_multi_wakeup under mutex_ from
  // any thread, and cleaned up (null again) by `stop` under mutex_.
  CURLM* multi_ = nullptr;

  std::mutex mutex_;  // guards incoming_, thread_, stopping_ (and multi_'s clean-up)
  // Transfers submitted but not yet picked up by run, oldest first.
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::thread thread_;
  bool stopping_ = false;

  // Network thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  // Handles ready for reuse, most recently recycled first.
  std::vector<EasyHandle> idle_;
};

std::mutex gCaFileMutex;  // guards caFileSlot()
std::string& caFileSlot() {
  static auto* path = new std::string;  // never destroyed: requests may start while the process exits
  return *path;
}

// A CR or LF would end the header line and begin another one, so send rejects names and values
// that contain either.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// The lookup ignores case because onHeader stores names lowercased.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto found = headers.find(lowercased(name));
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

// After this, every request that reaches the engine fails with the shut-down error.
void HttpClient::shutdown() { NetworkEngine::shared().stop(); }

HttpClient& HttpClient::shared() {
  static auto* client = new HttpClient;
  return *client;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {}

// Returns a copy, so a request keeps the options in force when it was made even if setOptions runs
// later.
HttpOptions HttpClient::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void HttpClient::setOptions(HttpOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

namespace {
// A null gate allows all sending. Otherwise send calls the gate for each request and fails at once
// when it returns false.
std::atomic<HttpClient::SendingGate> gSendingGate{nullptr};
}  // namespace

void HttpClient::setSendingGate(SendingGate gate) { gSendingGate.store(gate); }

// The default for any request whose options name no CA file. send reads it per request, so a
// change affects only later requests.
void HttpClient::setCaFile(std::string path) {
  std::lock_guard lock(gCaFileMutex);
  caFileSlot() = std::move(path);
}

std::string HttpClient::caFile() {
  std::lock_guard lock(gCaFileMutex);
  return caFileSlot();
}

bool HttpClient::isNetworkThread() { return tIsNetworkThread; }

// Runs the same URL checks as send, without the sending gate.
Result<> HttpClient::checkURL(std::string_view url) {
  auto parsed = parseURL(std::string(url));
  if (auto* error = std::get_if<Error>(&parsed)) return std::move(*error);
  return {};
}

// Looser than checkURL: it checks neither the scheme nor the loopback rule, only that libcurl
// parses the text and finds a non-empty host.
bool HttpClient::isWellFormedURL(const std::string& text) {
  if (!curlInitialised()) return false;
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto host = urlPart(handle.get(), CURLUPART_HOST);
  return host && !host->empty();
}

Task<HttpResponse> HttpClient::post(const std::string& url, std::string body, Headers headers) const {
  return post(url, std::move(body), std::move(headers), options());
}

Task<HttpResponse> HttpClient::post(const std::string& url, std::string body, Headers headers,
                                    const HttpOptions& options) const {
  return post(url, std::make_shared<const std::string>(std::move(body)), std::move(headers), options);
}

// A null body becomes an empty one so the request stays a POST; only get passes null, which send
// treats as a GET.
Task<HttpResponse> HttpClient::post(const std::string& url, std::shared_ptr<const std::string> body,
                                    Headers headers, const HttpOptions& options) const {
  return send(url, body ? std::move(body) : std::make_shared<const std::string>(), std::move(headers),
              options);
}

Task<HttpResponse> HttpClient::get(const std::string& url, Headers headers,
                                   const HttpOptions& options) const {
  return send(url, nullptr, std::move(headers), options);
}

Task<HttpResponse> HttpClient::send(const std::string& url, std::shared_ptr<const std::string> body,
                                    Headers headers, const HttpOptions& options) const {
  TaskCompletionSource<HttpResponse> source;
  // The steps are: consult the gate, vet the URL, copy the options and fill in the default CA
  // file, build the header list, and hand the Transfer to the engine. Any failure before the
  // handoff is delivered as an error on the returned task.
  if (auto gate = gSendingGate.load(); gate && !gate()) {
    deliver(source,
            clientError(CURLE_SEND_ERROR, url, "sending is not allowed now (the user has not consented)"));
    return source.task();
  }
  auto parsed = parseURL(url);
  if (auto* error = std::get_if<Error>(&parsed)) {
    deliver(source, std::move(*error));
    return source.task();
  }

  auto transfer = std::make_unique<Transfer>();
  transfer->url = url;
  transfer->parsedURL = std::move(std::get<ParsedURL>(parsed).handle);
  transfer->loopback = std::get<ParsedURL>(parsed).loopback;
  const bool isPost = body != nullptr;
  transfer->body = std::move(body);
  transfer->options = options;
  if (transfer->options.caFile.empty()) transfer->options.caFile = caFile();
  transfer->source = source;

  bool hasContentType = false;
  // No "Expect: 100-continue" round trip for larger bodies.
  std::vector<std::string> lines{"Expect:"};
  for (const auto& [name, value] : headers) {
    // A header fails when its name is empty or contains a colon, or when either part has a line
    // break. One bad header fails the whole request.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      deliver(source, clientError(CURLE_BAD_FUNCTION_ARGUMENT, url, "invalid header \"" + name + "\""));
      return source.task();
    }
    if (lowercased(name) == "content-type") hasContentType = true;
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // Example: a POST with only {"Authorization", "x"} sends "Expect:", "Authorization: x" and
  // "Content-Type: application/json", while a GET gets no Content-Type.
  if (isPost && !hasContentType) lines.emplace_back("Content-Type: application/json");
  for (const auto& line : lines) {
    // curl_slist_append returns the list head, which is new on the first call, or null on failure
    // without freeing the old list. So the pointer is released and reset to the returned head, and
    // the list is freed only once.
    curl_slist* appended = curl_slist_append(transfer->headers.get(), line.c_str());
    if (appended == nullptr) {
      deliver(source, clientError(CURLE_OUT_OF_MEMORY, url));
      return source.task();
    }
    transfer->headers.release();
    transfer->headers.reset(appended);
  }

  NetworkEngine::shared().submit(std::move(transfer));
  return source.task();
}

}  // namespace pulsegram::platform
