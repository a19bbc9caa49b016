#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace pulsegram::testing {

/// A fresh directory under the system's temporary directory, removed when destroyed.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The bytes of `path` (empty when it can't be read).
std::string readText(const std::filesystem::path& path);

/// Replaces `path` with `text`.
void writeText(const std::filesystem::path& path, const std::string& text);

/// Polls `condition` until it holds or `timeout` (real time) passes; returns its last value.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pulsegram::testing
