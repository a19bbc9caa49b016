#include "support/UserConsent.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/AppSupport.h"
#include "platform/Files.h"
#include "platform/HttpClient.h"
#include "platform/Print.h"
#include "support/Logging.h"

namespace pulsegram {
namespace {

constexpr const char* kGranted = "granted";
constexpr const char* kDenied = "denied";
constexpr const char* kWithdrawing = "withdrawing";

}  // namespace

UserConsent& UserConsent::shared() {
  static auto* consent = [] {
    auto* made = new UserConsent;
    // The last line of defence: whatever asks the network for anything is refused there too.
    platform::HttpClient::setSendingGate([] { return UserConsent::shared().allowsSending(); });
    return made;
  }();
  return *consent;
}

std::filesystem::path UserConsent::file() { return platform::applicationSupportDirectory() / "Consent"; }

void UserConsent::setRequired(bool required) { required_.store(required); }

UserConsent::Stored UserConsent::stored() {
  auto known = stored_.load();
  if (known != Stored::unread) return known;
  std::lock_guard lock(mutex_);
  known = stored_.load();
  if (known != Stored::unread) return known;
  const auto path = file();
  std::string text;
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) {
    known = Stored::none;
  } else if (!fd.valid() || platform::readAll(fd.get(), text) != 0) {
    // Nothing goes out, and nothing is thrown away, until the file can be read.
    known = Stored::unknown;
    RemoteLogger::appError.log("Could not read the consent file " + path.string() + ".");
  } else {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text == kGranted) {
      known = Stored::granted;
    } else if (text == kDenied) {
      known = Stored::denied;
    } else if (text == kWithdrawing) {
      known = Stored::withdrawing;
    } else {
      known = Stored::unknown;
      RemoteLogger::appError.log("The consent file " + path.string() +
                                 " holds no choice; nothing is sent until the host makes one.");
    }
  }
  stored_.store(known);
  return known;
}

host::Consent UserConsent::state() {
  switch (stored()) {
    case Stored::granted: return host::Consent::granted;
    case Stored::denied:
    case Stored::withdrawing: return host::Consent::denied;
    case Stored::unknown: return host::Consent::pending;
    case Stored::unread:
    case Stored::none: break;
  }
  return required_.load() ? host::Consent::pending : host::Consent::granted;
}

bool UserConsent::isWithdrawing() { return stored() == Stored::withdrawing; }

UserConsent::Admission UserConsent::admit(std::string_view what) {
  // Paired with `deny`: either it sees this admission and waits for it, or this sees the denial.
  admitted_.fetch_add(1, std::memory_order_seq_cst);
  if (state() != host::Consent::denied) return Admission(this);
  admitted_.fetch_sub(1, std::memory_order_release);
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = refused_.emplace(what).second;
  }
  if (first && !what.empty()) platform::print("Consent is denied: " + std::string(what) + " are not kept.");
  return Admission(nullptr);
}

Result<> UserConsent::write(Stored choice) {
  const char* text = choice == Stored::granted ? kGranted : choice == Stored::denied ? kDenied : kWithdrawing;
  const auto path = file();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);  // a failure shows in the write
  return platform::writeFileAtomically(path, std::string(text) + "\n", 0600);
}

Result<> UserConsent::grant() {
  std::lock_guard lock(mutex_);
  auto written = write(Stored::granted);
  stored_.store(Stored::granted);
  return written;
}

Result<> UserConsent::deny() {
  Result<> written;
  {
    std::lock_guard lock(mutex_);
    // Stored first: from the moment anything is dropped, a process killed at any point leaves a
    // denial that the next run completes, never a pending state whose records are half gone.
    // Records admitted while the file is written are deleted with the others.
    written = write(Stored::withdrawing);
    stored_.store(Stored::withdrawing, std::memory_order_seq_cst);
  }
  // An append takes microseconds (at most the 20 ms wait for a spare segment).
  while (admitted_.load(std::memory_order_seq_cst) != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  return written;
}

Result<> UserConsent::withdrawn() {
  std::lock_guard lock(mutex_);
  // A grant that came meanwhile stands.
  if (stored_.load() != Stored::withdrawing) return {};
  auto written = write(Stored::denied);
  if (written) stored_.store(Stored::denied);
  return written;
}

void UserConsent::reload() {
  std::lock_guard lock(mutex_);
  stored_.store(Stored::unread);
}

}  // namespace pulsegram
