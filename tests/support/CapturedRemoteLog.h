#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pulsegram::testing {

/// Captures the remote log lines sent while it lives (replaces the log's sink).
class CapturedRemoteLog {
 public:
  CapturedRemoteLog();
  ~CapturedRemoteLog();
  std::vector<std::string> lines() const;
  /// Whether some line contains `text`.
  bool contains(const std::string& text) const;

 private:
  struct Shared {
    mutable std::mutex mutex;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

/// Captures what the library prints while it lives (replaces the print handler).
class CapturedPrint {
 public:
  CapturedPrint();
  ~CapturedPrint();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;

 private:
  struct Shared {
    mutable std::mutex mutex;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace pulsegram::testing
