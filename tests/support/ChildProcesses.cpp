/*
 * Relaunches the running test binary as a child through posix_spawn, with a gtest filter and a
 * merged environment, and tracks that child's lifetime. exited polls without blocking, kill sends
 * SIGKILL and then reaps, and succeeds waits up to a deadline. reaped_ ensures the child is waited
 * for only once, and status_ is only read as an exit code after reaping.
 */
#include "support/ChildProcesses.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace pulsegram::testing {

pid_t spawnChild(const std::string& testFilter, const std::map<std::string, std::string>& variables,
                 const posix_spawn_file_actions_t* actions) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return -1;

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Drops inherited entries whose name is overridden: with FOO in variables, an inherited FOO=1
    // is skipped so the child sees only the new value.
    if (!variables.contains(std::string(text.substr(0, text.find('='))))) environment.emplace_back(text);
  }
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings in environment, which must stay alive until posix_spawn returns.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = self.string();
  std::string filter = "--gtest_filter=" + testFilter;
  std::vector<char*> argv{program.data(), filter.data(), nullptr};

  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

bool ChildProcess::exited() {
  // With WNOHANG, waitpid returns 0 while the child still runs, so reaped_ turns true only once
  // the child has been collected.
  if (pid_ > 0 && !reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

void ChildProcess::kill() {
  if (pid_ <= 0 || exited()) return;
  (void)::kill(pid_, SIGKILL);  // it may have ended just now; it is reaped either way
  (void)waitpid(pid_, &status_, 0);
  reaped_ = true;
}

bool ChildProcess::exitedNormally() const { return reaped_ && WIFEXITED(status_); }

int ChildProcess::exitStatus() const { return exitedNormally() ? WEXITSTATUS(status_) : -1; }

bool ChildProcess::succeeds(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return false;
  // If the deadline passes first, reaped_ stays false, exitStatus gives -1 and the result is
  // false.
  if (!reaped_) reaped_ = waitUntil([&] { return exited(); }, deadline);
  return exitStatus() == 0;
}

}  // namespace pulsegram::testing
