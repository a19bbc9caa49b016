#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Result.h"

namespace pulsegram::platform {

/// The domain of errors that carry an errno value as their code.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

/// An error in kPosixErrorDomain for `operation` on `path` that failed with `errorNumber`.
Error posixError(const std::string& operation, const std::filesystem::path& path, int errorNumber);

/// An owned file descriptor, closed on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  /// Closes now; returns the errno of a failed close, else 0.
  int close();

 private:
  int fd_ = -1;
};

/// Reads everything from `fd` into `contents`; returns 0 or the errno of the failed read.
int readAll(int fd, std::string& contents);

/// Replaces `path` with `contents` so that readers, and the file after a crash, hold either the
/// old document or the whole new one: a temporary file in the same directory (created with
/// exactly `mode`, whatever the umask), written and fsynced, renamed over `path`, then the
/// directory fsynced. The parent directory must exist. Returns the failure, if any.
Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view contents, unsigned mode);

}  // namespace pulsegram::platform
