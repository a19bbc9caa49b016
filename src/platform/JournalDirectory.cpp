#include "platform/JournalDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/JournalFormat.h"
#include "platform/Uuid.h"

namespace pulsegram::platform {
namespace {

/// The descriptor of `file`, locked exclusively without waiting, or -1 (with errno) when it
/// can't be opened or another process holds it. A file unlinked by a holder that removed its
/// journal locks nothing, so a lock won on one that no longer stands at `file` counts as held.
int lockFile(const std::filesystem::path& file, bool create) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), S_IRUSR | S_IWUSR);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    (void)::close(fd);  // nothing written
    errno = error;
    return -1;
  }
  struct stat locked {};
  struct stat standing {};
  if (::fstat(fd, &locked) != 0 || ::stat(file.c_str(), &standing) != 0 || locked.st_ino != standing.st_ino ||
      locked.st_dev != standing.st_dev) {
    (void)::close(fd);  // nothing written
    errno = EWOULDBLOCK;
    return -1;
  }
  return fd;
}

bool isRootSegmentFile(const std::filesystem::path& file) {
  return journal_format::segmentSeq(file).has_value() ||
         file.filename().string().starts_with(journal_format::kLargePrefix);
}

bool hasRootSegments(const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && isRootSegmentFile(it->path())) return true;
  }
  return false;
}

std::string errnoText(int error) { return std::system_category().message(error); }

}  // namespace

HeldJournal::HeldJournal(std::string id, std::filesystem::path directory, int lock)
    : id_(std::move(id)), directory_(std::move(directory)), lock_(lock) {}

HeldJournal::HeldJournal(HeldJournal&& other) noexcept
    : id_(std::move(other.id_)),
      directory_(std::move(other.directory_)),
      lock_(std::exchange(other.lock_, -1)) {}

HeldJournal& HeldJournal::operator=(HeldJournal&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    directory_ = std::move(other.directory_);
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

HeldJournal::~HeldJournal() { release(); }

void HeldJournal::release() {
  // Closing lets go of the flock; the descriptor was only read, so closing can't lose anything.
  if (lock_ >= 0) (void)::close(std::exchange(lock_, -1));
}

bool HeldJournal::remove() {
  std::error_code error;
  bool removedAll = true;
  const bool isRoot = id_.empty();
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const auto& path = it->path();
    if (path.filename() == JournalDirectory::kLockName || path.filename() == JournalDirectory::kRootLockName)
      continue;
    if (isRoot && (!it->is_regular_file(error) || !isRootSegmentFile(path))) continue;
    std::error_code removeError;
    std::filesystem::remove_all(path, removeError);
    removedAll = removedAll && !removeError;
  }
  removedAll = removedAll && !error;
  // The lock file goes last and the lock is held until then: another process that opened it
  // meanwhile finds it no longer standing and leaves the journal alone.
  if (removedAll) {
    const auto lockName = isRoot ? JournalDirectory::kRootLockName : JournalDirectory::kLockName;
    removedAll = ::unlink((directory_ / lockName).c_str()) == 0 || errno == ENOENT;
    if (!isRoot && removedAll) removedAll = ::rmdir(directory_.c_str()) == 0 || errno == ENOENT;
  }
  release();
  return removedAll;
}

std::optional<HeldJournal> JournalDirectory::claimOwn(const std::filesystem::path& root,
                                                      std::string& problem) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (!error) std::filesystem::permissions(root, std::filesystem::perms::owner_all, error);
  if (error) {
    problem = error.message();
    return std::nullopt;
  }
  const auto id = newUuidString();
  const auto hidden = root / ("." + id + ".new");
  const auto final = root / (id + kSuffix);
  if (::mkdir(hidden.c_str(), S_IRWXU) != 0) {
    problem = "mkdir " + hidden.string() + ": " + errnoText(errno);
    return std::nullopt;
  }
  const int lock = lockFile(hidden / kLockName, true);
  if (lock < 0 || ::rename(hidden.c_str(), final.c_str()) != 0) {
    problem = std::string(lock < 0 ? "lock " : "rename ") + hidden.string() + ": " + errnoText(errno);
    if (lock >= 0) (void)::close(lock);          // nothing written
    std::filesystem::remove_all(hidden, error);  // best effort: an empty hidden folder harms nothing
    return std::nullopt;
  }
  return HeldJournal(id, final, lock);
}

std::vector<HeldJournal> JournalDirectory::takeEnded(const std::filesystem::path& root) {
  std::vector<HeldJournal> taken;
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.starts_with(".") || !name.ends_with(kSuffix) || !it->is_directory(error)) continue;
    const int lock = lockFile(it->path() / kLockName, false);
    if (lock >= 0) {
      taken.push_back(
          HeldJournal(name.substr(0, name.size() - std::string_view(kSuffix).size()), it->path(), lock));
    } else if (errno == ENOENT) {
      // A folder whose taker died after deleting its lock: only an empty one can go, and
      // rmdir refuses any other.
      (void)::rmdir(it->path().c_str());
    }
  }
  if (hasRootSegments(root)) {
    const int lock = lockFile(root / kRootLockName, true);
    if (lock >= 0) taken.push_back(HeldJournal("", root, lock));
  }
  return taken;
}

bool JournalDirectory::exists(const std::filesystem::path& root, const std::string& id) {
  if (id.empty()) return hasRootSegments(root);
  std::error_code error;
  return std::filesystem::is_directory(root / (id + kSuffix), error);
}

}  // namespace pulsegram::platform
