#pragma once

// Child processes of the store's test program: the program started again with a filter naming one
// child-only test, for what only several processes on one store file show. The children of one
// round wait at a start line (a pipe the parent closes) so that they all set off at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcesses.h"
#include "support/TestSupport.h"

namespace pulsegram::testing {

/// The store file a parent hands its child; child tests skip themselves when it is absent (as
/// they are under a plain ctest run).
inline constexpr const char* kStoreChildFileVariable = "PULSEGRAM_STORE_CHILD_FILE";

/// Where a child finds its ends of the start line.
inline constexpr int kChildReadyDescriptor = 200;  // the child writes one byte when it is ready
inline constexpr int kChildGoDescriptor = 201;     // reads end (EOF) when the parent lets it go

/// Set up as a child: `childStoreFile` names the parent's store file; skips when not a child.
#define PULSEGRAM_STORE_CHILD_ONLY()                                                         \
  auto childStoreFile =                                                                      \
      ::pulsegram::testing::environmentValue(::pulsegram::testing::kStoreChildFileVariable); \
  if (!childStoreFile) GTEST_SKIP() << "runs only as a child of another test"

/// In a child: says it is ready, then waits until the parent lets every child go. False when the
/// line broke (the parent is gone or never handed the line over).
inline bool waitAtStartLine() {
  char byte = 'r';
  if (::write(kChildReadyDescriptor, &byte, 1) != 1) return false;
  (void)::close(kChildReadyDescriptor);  // a pipe's end: nothing buffered to lose
  ssize_t got;
  do {
    got = ::read(kChildGoDescriptor, &byte, 1);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

/// Children of one round, started at once: each is this test program again with a filter naming a
/// child-only test, the start line's ends at the descriptors above, and variables added to the
/// environment. Children still running when it goes are killed.
class ChildRound {
 public:
  ChildRound() {
    // Close-on-exec: only the descriptors a child is given (copies without the flag) reach it.
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) valid_ = false;
  }
  ~ChildRound() {
    for (pid_t pid : children_) {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) (void)::waitpid(pid, nullptr, 0);  // reaped: nothing to read
    }
    // Closing pipe ends loses nothing.
    for (int descriptor : {ready_[0], ready_[1], go_[0], go_[1]}) {
      if (descriptor >= 0) (void)::close(descriptor);
    }
  }
  ChildRound(const ChildRound&) = delete;
  ChildRound& operator=(const ChildRound&) = delete;

  /// Starts one child; false when it could not be started.
  bool start(const std::string& testFilter, const std::map<std::string, std::string>& variables) {
    if (!valid_) return false;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    bool prepared = posix_spawn_file_actions_adddup2(&actions, ready_[1], kChildReadyDescriptor) == 0 &&
                    posix_spawn_file_actions_adddup2(&actions, go_[0], kChildGoDescriptor) == 0;
    const pid_t pid = prepared ? spawnChild(testFilter, variables, &actions) : -1;
    const bool started = pid > 0;
    (void)posix_spawn_file_actions_destroy(&actions);  // fails only for an uninitialized object
    if (started) children_.push_back(pid);
    return started;
  }

  /// Waits until every child started is at the start line, then lets them all go at the same
  /// instant (their reads of the go pipe end together when it closes). False when some child did
  /// not get there within `timeout`.
  bool release(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The parent's copies of the children's ends: once closed, a child that dies before it is
    // ready ends the wait (EOF) instead of the time-out.
    (void)::close(std::exchange(ready_[1], -1));  // nothing buffered in a pipe end to lose
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t ready = 0;
    while (ready < children_.size()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd readable{ready_[0], POLLIN, 0};
      int polled = ::poll(&readable, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      char bytes[16];
      ssize_t got = ::read(ready_[0], bytes, sizeof bytes);
      if (got <= 0) return false;  // every child's end closed before all were ready
      ready += static_cast<std::size_t>(got);
    }
    (void)::close(std::exchange(go_[1], -1));  // the start signal itself: EOF for every child
    return true;
  }

  /// The exit status of each child in start order (-1: killed at the deadline or by a signal).
  std::vector<int> exitStatuses(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<int> statuses;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (pid_t& pid : children_) {
      int status = 0;
      bool exited = waitUntil(
          [&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!exited) {
        (void)::kill(pid, SIGKILL);  // the status below says it was killed
        (void)::waitpid(pid, &status, 0);
        status = -1;
      }
      statuses.push_back(status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      pid = -1;
    }
    return statuses;
  }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  bool valid_ = true;
  std::vector<pid_t> children_;
};

}  // namespace pulsegram::testing
