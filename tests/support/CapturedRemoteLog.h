#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pulsegram::testing {

/// Lines captured from one of the library's outputs while the capture lives. Thread-safe.
class CapturedLines {
 public:
  std::vector<std::string> lines() const;
  /// Whether some line contains `text`.
  bool contains(const std::string& text) const;

 protected:
  struct Shared {
    mutable std::mutex mutex;  // guards lines
    std::vector<std::string> lines;
    void add(std::string line);
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

/// Captures the remote log lines sent while it lives (replaces the log's sink).
class CapturedRemoteLog : public CapturedLines {
 public:
  CapturedRemoteLog();
  ~CapturedRemoteLog();
};

/// Captures what the library prints while it lives (replaces the print handler).
class CapturedPrint : public CapturedLines {
 public:
  CapturedPrint();
  ~CapturedPrint();
};

}  // namespace pulsegram::testing
