/*
 * Wraps POSIX file calls: an owning descriptor, read and write loops that retry interrupted calls,
 * errno-carrying errors, and an atomic replace that writes a temporary file, renames it over the
 * target and fsyncs the directory.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pulsegram::platform {

// The errno becomes the code, the path goes under "NSFilePath", and the text reads "<operation>
// <path>: <strerror text>".
Error posixError(const std::string& operation, const std::filesystem::path& path, int errorNumber) {
  return makeError(kPosixErrorDomain, errorNumber, {{"NSFilePath", path.string()}},
                   operation + " " + path.string() + ": " + std::strerror(errorNumber));
}

FileDescriptor::~FileDescriptor() { close(); }

// The self-check keeps a self-move from closing the descriptor it would then keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close fails, so it is never retried.
  int result = ::close(release());
  return result == 0 ? 0 : errno;
}

// Appends rather than replaces, so existing contents are kept; returns 0 only at end of file, and
// an interrupted read is retried.
int readAll(int fd, std::string& contents) {
  char buffer[16384];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

namespace {

// Loops because write may take only part of the buffer; each pass drops what was written.
int writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t count = ::write(fd, contents.data(), contents.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

}  // namespace

Result<> writeFileAtomically(const std::filesystem::path& path, std::string_view contents, unsigned mode) {
  auto directory = path.parent_path();
  if (directory.empty()) directory = ".";
  // mkostemp replaces the trailing XXXXXX in place; the temporary sits beside the target so the
  // rename stays within one file system.
  std::string temporary = path.string() + ".tmp-XXXXXX";
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return posixError("create", temporary, errno);

  // Each failure before the rename removes the temporary, so no stray ".tmp-" file remains.
  auto fail = [&](const std::string& operation, int errorNumber) {
    file.close();
    ::unlink(temporary.c_str());
    return posixError(operation, temporary, errorNumber);
  };
  // mkostemp creates 0600; set the exact mode asked for, independent of the umask.
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (int error = writeAll(file.get(), contents)) return fail("write", error);
  if (::fsync(file.get()) != 0) return fail("fsync", errno);
  if (int error = file.close()) return fail("close", error);
  // Here the error names the target path, not the temporary.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return posixError("rename", path, error);
  }
  // Make the rename itself durable. Some file systems can't fsync a directory (EINVAL); the
  // rename has happened there all the same.
  FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This and the next failure are reported after the rename, when the path already holds the new
  // contents.
  if (!folder.valid()) return posixError("open", directory, errno);
  if (::fsync(folder.get()) != 0 && errno != EINVAL) return posixError("fsync", directory, errno);
  return {};
}

}  // namespace pulsegram::platform
