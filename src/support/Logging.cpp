/*
 * Implements the remote log pipeline and console printing. RemoteLogger composes one line from
 * label, library version, optional error and exception details and the developer message. It hands
 * the line to the RemoteLog singleton. RemoteLog calls an installed sink directly, or queues the
 * line on one background queue that appends it to a rotated file. pending_ bounds the queued
 * lines; dropped_ counts refused lines, and the next write reports them. flush queues an empty
 * task and waits for it.
 */
#include "support/Logging.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <system_error>

#include "platform/AppSupport.h"
#include "platform/DispatchQueue.h"
#include "platform/Print.h"
#include "support/LibraryBundle.h"

namespace pulsegram {
namespace {

// Allocated once and never destroyed, so tasks queued late in the process still have a queue.
std::shared_ptr<platform::DispatchQueue> writerQueue() {
  static auto* queue = new std::shared_ptr<platform::DispatchQueue>(
      platform::DispatchQueue::create("com.pulsegram.remote-log"));
  return *queue;
}

}  // namespace

RemoteLog& RemoteLog::sharedInstance() {
  static auto* instance = new RemoteLog;
  return *instance;
}

void RemoteLog::setToken(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string RemoteLog::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void RemoteLog::setSink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void RemoteLog::log(std::string line) {
  Sink sink;
  {
    // The sink is copied under the lock and called outside it, so a sink that logs or calls
    // setSink does not deadlock. Its exceptions are swallowed.
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) {
    try {
      sink(line);
    } catch (...) {
    }
    return;
  }
  // fetch_add reserves a slot before the check. With kMaxPendingLines 1000, the 1001st line sees
  // 1000 already pending, undoes its increment and counts as dropped.
  if (pending_.fetch_add(1) >= kMaxPendingLines) {
    pending_.fetch_sub(1);
    dropped_.fetch_add(1);
    return;
  }
  // Capturing this is valid because the instance is never destroyed. The count falls only after
  // the append, so it covers lines queued or being written.
  writerQueue()->async([this, line = std::move(line)] {
    append(line);
    pending_.fetch_sub(1);
  });
}

// Appends one line to Logs/remote.log, keeping the previous file as remote.log.1 once it
// passes the size cap, so the two never hold more than about twice the cap.
void RemoteLog::append(const std::string& line) {
  std::error_code error;
  auto directory = platform::applicationSupportDirectory() / "Logs";
  std::filesystem::create_directories(directory, error);
  auto path = directory / "remote.log";
  auto size = std::filesystem::file_size(path, error);
  // A missing file makes file_size set the error, so no rotation is tried. The rename replaces any
  // older remote.log.1.
  if (!error && size >= kMaxFileBytes) std::filesystem::rename(path, directory / "remote.log.1", error);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  // exchange(0) reads and resets the count in one step, so each drop is reported once: 3 drops
  // write "(3 remote log lines dropped)" before the next line.
  if (auto dropped = dropped_.exchange(0); dropped > 0) {
    out << "(" << dropped << " remote log lines dropped)\n";
  }
  out << line << '\n';
}

// The promise is shared so the queued task stays valid after a timeout returns false.
bool RemoteLog::flush(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  writerQueue()->async([done] { done->set_value(); });
  return finished.wait_for(timeout) == std::future_status::ready;
}

const RemoteLogger RemoteLogger::information{"Information"};
const RemoteLogger RemoteLogger::serverError{"Server Error"};
const RemoteLogger RemoteLogger::appError{"App Error"};

void RemoteLogger::log(std::string_view message, const std::optional<Error>& error,
                       const std::optional<Exception>& exception) const {
  try {
    // A missing version becomes empty text. Anything thrown while reading the bundle or composing
    // is swallowed here, which keeps log from failing towards the caller.
    auto version = LibraryBundle::shared().currentBundle().string("CFBundleShortVersionString").value_or("");
    RemoteLog::sharedInstance().log(compose(label_, version, message, error, exception));
  } catch (...) {
  }
}

std::string RemoteLogger::compose(std::string_view label, std::string_view version, std::string_view message,
                                  const std::optional<Error>& error,
                                  const std::optional<Exception>& exception) {
  // e.g. label "App Error", version "1.2", message "boom", no error or exception: "App Error:
  // Version: 1.2 Dev Description: boom".
  std::string line;
  line.append(label).append(": Version: ").append(version);
  if (error) {
    line.append(" Error: ")
        .append(std::to_string(error->code))
        .append(" ")
        .append(error->description)
        .append(" ")
        .append(error->localizedDescription);
  }
  if (exception) {
    line.append(" Exception: ").append(exception->name).append(" ").append(exception->reason).append(" ");
    if (exception->userInfo) {
      line.append("{");
      bool first = true;
      // Entries are joined as key = value, separated by ", " inside braces, e.g. {a = 1, b = 2}.
      for (const auto& [key, value] : *exception->userInfo) {
        line.append(first ? "" : ", ").append(key).append(" = ").append(value);
        first = false;
      }
      line.append("}");
    }
  }
  line.append(" Dev Description: ").append(message);
  return line;
}

std::atomic<bool> ConsoleLog::isConsoleLogEnabled{false};

void ConsoleLog::log(std::string_view message) {
  // A relaxed load suffices: the flag only gates printing and orders no other data.
  if (isConsoleLogEnabled.load(std::memory_order_relaxed)) platform::print(message);
}

}  // namespace pulsegram
