#pragma once

#include <httplib.h>

#include <memory>
#include <optional>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestCertificates.h"

namespace pulsegram::testing {

/// A real HTTP server on 127.0.0.1 and a free port, answering every POST and GET from its own threads
/// through a replaceable handler, and recording what it received. A handler may hold its
/// request until `release()` (or the server's destruction) to keep a request in flight.
class HttpTestServer {
 public:
  struct Received {
    std::string method;
    std::string path;
    std::string body;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    int remotePort = -1;
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  /// A handler answering `status` with `body` of `contentType` and extra `headers`.
  static Handler reply(int status, std::string body, std::string contentType = "application/json",
                       std::map<std::string, std::string> headers = {}) {
    return [=](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      for (const auto& [name, value] : headers) response.set_header(name, value);
      response.set_content(body, contentType);
    };
  }

  /// With `keepAlive`, connections stay open between requests (and the server's destruction may
  /// wait up to a second for idle ones); without, each is closed after its answer. With `tls`,
  /// the server speaks HTTPS presenting that certificate.
  explicit HttpTestServer(Handler handler = reply(200, R"({"status":"SUCCESS"})"), bool keepAlive = false,
                          std::optional<CertificateFiles> tls = std::nullopt)
      : server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->privateKey.c_str())
                    : std::make_unique<httplib::Server>()),
        tls_(tls.has_value()),
        handler_(std::move(handler)) {
    if (!server_->is_valid()) throw std::runtime_error("the test server could not load its certificate");
    server_->set_keep_alive_max_count(keepAlive ? 100 : 1);
    server_->set_keep_alive_timeout(1);
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      std::lock_guard lock(mutex_);
      ++seen_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
      Handler current;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(Received{request.method,
                                     request.path,
                                     request.body,
                                     {request.headers.begin(), request.headers.end()},
                                     request.remote_port});
        current = handler_;
      }
      current(request, response);
    };
    server_->Post(".*", answer);
    server_->Get(".*", answer);
    // Listening starts here: connections queue in the backlog until the thread accepts them.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("the test server could not bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the server runs, so a quick test could otherwise leave it
    // accepting forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~HttpTestServer() {
    release();
    server_->stop();
    thread_.join();
  }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>/" (https with TLS).
  std::string baseURL() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/";
  }

  void setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  /// The POST and GET requests answered so far (or being answered), in arrival order.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::size_t receivedCount() const {
    std::lock_guard lock(mutex_);
    return received_.size();
  }
  /// Every request that reached the server, whatever its method or target.
  std::size_t seenCount() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  /// For handlers: blocks until `release()`.
  void waitForRelease() {
    std::unique_lock lock(mutex_);
    ++held_;
    released_.wait(lock, [&] { return isReleased_; });
    --held_;
  }
  /// How many handlers are blocked in `waitForRelease()`.
  std::size_t heldCount() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      isReleased_ = true;
    }
    released_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = -1;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards handler_, received_, seen_, held_, isReleased_
  std::condition_variable released_;
  Handler handler_;
  std::vector<Received> received_;
  std::size_t seen_ = 0;
  std::size_t held_ = 0;
  bool isReleased_ = false;
};

}  // namespace pulsegram::testing
