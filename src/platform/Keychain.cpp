/*
 * Stores keychain items as files and routes Keychain calls to a store. FileKeychainStore maps a
 * service and key to folder_/sha256(service)/sha256(key). Its write makes both folders private
 * (mode 0700, owned by this user) before replacing the file atomically. Its read opens without
 * following links and refuses anything but a regular file this user owns. Keychain picks its store
 * once, at construction, from a process-wide factory, falling back to a FileKeychainStore; each
 * call passes its service name through and reports noStore when there is no store.
 */
#include "platform/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/AppSupport.h"
#include "platform/Crypto.h"
#include "platform/Files.h"

namespace pulsegram::platform {

// Only the string alternative yields text; nothing stored and a failure both give nullopt, so
// callers tell those apart with isNothingStored or isFailed.
std::optional<std::string> KeychainReadResult::text() const {
  if (const auto* found = std::get_if<std::string>(&outcome_)) return *found;
  return std::nullopt;
}

std::optional<Error> KeychainReadResult::error() const {
  if (const auto* failure = std::get_if<Error>(&outcome_)) return *failure;
  return std::nullopt;
}

namespace {

/// The names of items are digests; without a digest there is no name to use.
Error noName() {
  return makeError(kKeychainErrorDomain, static_cast<long>(KeychainErrorCode::noName), {},
                   "Could not name a keychain item: no SHA-256 digest");
}

Error unsafeItem(const std::filesystem::path& path, const std::string& why) {
  return makeError(kKeychainErrorDomain, static_cast<long>(KeychainErrorCode::unsafeItem),
                   {{"NSFilePath", path.string()}}, "Refusing keychain item " + path.string() + ": " + why);
}

/// Makes `folder` exist as a directory of this user with mode 0700.
Result<> ensurePrivateFolder(const std::filesystem::path& folder) {
  // EEXIST is tolerated so an existing folder goes on to the checks below; lstat rather than stat
  // makes a symbolic link in its place fail as "not a directory" instead of being followed.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return posixError("create", folder, errno);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return posixError("stat", folder, errno);
  if (!S_ISDIR(info.st_mode)) return unsafeItem(folder, "not a directory");
  if (info.st_uid != ::geteuid()) return unsafeItem(folder, "owned by another user");
  // mkdir's mode is filtered by the umask, and an older folder may be looser: set it exactly.
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return posixError("chmod", folder, errno);
  }
  return {};
}

}  // namespace

FileKeychainStore::FileKeychainStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychainStore::itemPath(const std::string& service, const std::string& key) const {
  // Digests as names: safe file names for any text.
  const auto serviceName = sha256Hex(service);
  const auto keyName = sha256Hex(key);
  // An empty path is the signal that read, write and remove all turn into the noName error.
  if (serviceName.empty() || keyName.empty()) return {};
  return folder_ / serviceName / keyName;
}

KeychainReadResult FileKeychainStore::read(const std::string& service, const std::string& key) {
  auto item = itemPath(service, key);
  if (item.empty()) return KeychainReadResult::failed(noName());
  // O_NONBLOCK: a FIFO planted here must not hang the read; it is refused below.
  FileDescriptor file(::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // A missing file means nothing was ever stored or it was removed: an ordinary outcome, not a
    // failure.
    if (errno == ENOENT) return KeychainReadResult::nothingStored();
    if (errno == ELOOP) return KeychainReadResult::failed(unsafeItem(item, "a symbolic link"));
    return KeychainReadResult::failed(posixError("open", item, errno));
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return KeychainReadResult::failed(posixError("stat", item, errno));
  if (!S_ISREG(info.st_mode)) return KeychainReadResult::failed(unsafeItem(item, "not a regular file"));
  if (info.st_uid != ::geteuid())
    return KeychainReadResult::failed(unsafeItem(item, "owned by another user"));
  // Any group or other bit (mask 077) is dropped through the open descriptor, so the file just
  // checked is the one changed; the result is owner read/write only.
  if ((info.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) != 0) {
    return KeychainReadResult::failed(posixError("chmod", item, errno));
  }
  std::string value;
  if (int error = readAll(file.get(), value))
    return KeychainReadResult::failed(posixError("read", item, error));
  return KeychainReadResult::found(std::move(value));
}

Result<> FileKeychainStore::write(const std::string& service, const std::string& key,
                                  const std::string& value) {
  std::error_code ignored;
  // If the parent can't be made, ensurePrivateFolder's mkdir fails next and reports the error.
  std::filesystem::create_directories(folder_.parent_path(), ignored);  // a failure shows below
  if (auto made = ensurePrivateFolder(folder_); !made) return made;
  auto item = itemPath(service, key);
  if (item.empty()) return noName();
  // The service folder is checked too, so an item never lands in a folder that another user owns
  // or that is open to others.
  if (auto made = ensurePrivateFolder(item.parent_path()); !made) return made;
  return writeFileAtomically(item, value, 0600);
}

Result<> FileKeychainStore::remove(const std::string& service, const std::string& key) {
  auto item = itemPath(service, key);
  if (item.empty()) return noName();
  if (::unlink(item.c_str()) != 0 && errno != ENOENT) return posixError("unlink", item, errno);
  // The service's folder goes with its last item; one that still holds others stays.
  (void)::rmdir(item.parent_path().c_str());
  return {};
}

namespace {

struct Factory {
  std::mutex mutex;  // guards make
  Keychain::StoreFactory make;
};

Factory& factory() {
  // Allocated and never freed, so the factory stays usable even during static destruction at exit.
  static auto* instance = new Factory;
  return *instance;
}

}  // namespace

Keychain::Keychain(std::string service) : service_(std::move(service)) {
  Keychain::StoreFactory make;
  {
    std::lock_guard lock(factory().mutex);
    // The factory is copied under the lock and called outside it, so a factory that itself creates
    // a Keychain or calls setStoreFactory doesn't deadlock on the non-recursive mutex.
    make = factory().make;
  }
  // With no factory installed, the item for service "x" and key "token" lives at <application
  // support>/Keychain/<sha256 of "x">/<sha256 of "token">.
  store_ = make ? make() : std::make_shared<FileKeychainStore>(applicationSupportDirectory() / "Keychain");
}

KeychainReadResult Keychain::getString(const std::string& key) const {
  if (!store_) {
    return KeychainReadResult::failed(
        makeError(kKeychainErrorDomain, static_cast<long>(KeychainErrorCode::noStore)));
  }
  return store_->read(service_, key);
}

Result<> Keychain::set(const std::string& value, const std::string& key) const {
  if (!store_) return makeError(kKeychainErrorDomain, static_cast<long>(KeychainErrorCode::noStore));
  // The parameters come in (value, key) order here but go to the store as (key, value).
  return store_->write(service_, key, value);
}

Result<> Keychain::remove(const std::string& key) const {
  if (!store_) return makeError(kKeychainErrorDomain, static_cast<long>(KeychainErrorCode::noStore));
  return store_->remove(service_, key);
}

void Keychain::setStoreFactory(StoreFactory make) {
  std::lock_guard lock(factory().mutex);
  factory().make = std::move(make);
}

}  // namespace pulsegram::platform
