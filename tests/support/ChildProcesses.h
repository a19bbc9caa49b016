#pragma once

// Child processes of a test program: the same program started again with a filter naming one
// child-only test, for what only another process shows (a second run, several processes at
// once, a process killed at any moment).

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

namespace pulsegram::testing {

/// The value of environment variable `name`, if set: how a parent hands its child what it needs.
inline std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

/// Starts this test program again with `--gtest_filter=<testFilter>`, `variables` added to its
/// environment (replacing any of the same name) and, when given, `actions` applied to its
/// descriptors. Returns its process id, or -1.
pid_t spawnChild(const std::string& testFilter, const std::map<std::string, std::string>& variables,
                 const posix_spawn_file_actions_t* actions = nullptr);

/// A value of type `T` (atomics, made zero) in `file`, which a parent and its children all map:
/// how a child tells its parent how far it got before it was killed.
template <class T>
class SharedValue {
  static_assert(std::is_trivially_destructible_v<T>);

 public:
  explicit SharedValue(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(T)) == 0) {
      void* mapped = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) value_ = static_cast<T*>(mapped);
    }
    ::close(fd);  // the mapping keeps the file
  }
  ~SharedValue() {
    if (value_) munmap(value_, sizeof(T));
  }
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  bool valid() const { return value_ != nullptr; }
  T& operator*() { return *value_; }
  T* operator->() { return value_; }

 private:
  T* value_ = nullptr;
};

/// A child process of this test program, killed with SIGKILL (unless it has ended) and reaped
/// when the handle goes.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess() { kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// Whether it has ended (by itself or killed).
  bool exited();
  /// Kills it with SIGKILL unless it has ended, and reaps it.
  void kill();
  bool exitedNormally() const;
  /// The exit status once it has ended normally, else -1.
  int exitStatus() const;
  /// Waits at most `deadline` for it to end; true when it ended with exit status 0.
  bool succeeds(std::chrono::milliseconds deadline);

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace pulsegram::testing
