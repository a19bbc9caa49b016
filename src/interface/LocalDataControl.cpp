// The host's calls about the user's consent and the erase of the library's local data.

#include <pulsegram/Host.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/RequestQueue.h"
#include "interface/PulsegramInternal.h"
#include "notifications/PushRegistration.h"
#include "platform/AppSupport.h"
#include "platform/DispatchQueue.h"
#include "platform/Files.h"
#include "platform/Print.h"
#include "platform/UserDefaults.h"
#include "rich_push/RichPushInternal.h"
#include "store/ClientRecordView.h"
#include "store/Store.h"
#include "support/Logging.h"
#include "support/ReportingIdentity.h"
#include "support/UserConsent.h"
#include "triggers/TriggerEventManager.h"

namespace pulsegram {
namespace {

// The longest a denial waits for the files to be rewritten; what is left then goes at the next
// configuration.
constexpr auto kDiscardAllowance = std::chrono::seconds(60);
// How long an erase lets the library's threads take to stop.
constexpr auto kStopAllowance = std::chrono::seconds(5);

// Transitions one at a time: a grant never interleaves with the deletion a denial does.
std::mutex& transitions() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// What the library keeps directly in the data directory: these folders, and these files with
// their side files ("<name>.lock", "<name>.tmp-…", "<name>.corrupt-…").
constexpr const char* kFolders[] = {"SQLite", "Journal", "Logs", "Keychain"};
constexpr const char* kDefaultsFile = "UserDefaults.json";
// Lies in the data directory while an erase is under way: a process that died half-way leaves
// it, and the next configuration finishes the erase before anything else.
constexpr const char* kErasingMarker = "Pulsegram.erasing";

bool isFileOf(const std::string& name, const std::string& file) {
  return name == file || (name.size() > file.size() && name.starts_with(file) && name[file.size()] == '.');
}

// The library's entries under `root`; the consent file's only when `withConsent`.
std::vector<std::filesystem::path> libraryEntries(const std::filesystem::path& root, bool withConsent,
                                                  bool& listed) {
  std::vector<std::filesystem::path> entries;
  const auto consent = UserConsent::file().filename().string();
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    bool ours = isFileOf(name, kDefaultsFile) || (withConsent && isFileOf(name, consent));
    for (const char* folder : kFolders) ours = ours || name == folder;
    if (ours) entries.push_back(it->path());
  }
  listed = !error || error == std::errc::no_such_file_or_directory;
  return entries;
}

// Deletes the library's entries under `root`, the marker last; returns whether none is left. A
// denial stays: erasing must not bring collection back.
bool removeLibraryEntries(const std::filesystem::path& root) {
  const bool withConsent = UserConsent::shared().state() != host::Consent::denied;
  bool listed = false;
  for (const auto& entry : libraryEntries(root, withConsent, listed)) {
    std::error_code error;
    std::filesystem::remove_all(entry, error);
    if (error)
      RemoteLogger::appError.log("Could not delete " + entry.string() + ": " + error.message() + ".");
  }
  bool listedAgain = false;
  const bool gone = listed && libraryEntries(root, withConsent, listedAgain).empty() && listedAgain;
  if (withConsent) UserConsent::shared().reload();
  if (!gone) return false;  // the marker stays, so the next configuration tries again
  std::error_code error;
  std::filesystem::remove(root / kErasingMarker, error);
  return !error;
}

}  // namespace

void PulsegramInternal::finishErase() {
  const auto root = platform::applicationSupportDirectory();
  std::error_code error;
  if (!std::filesystem::exists(root / kErasingMarker, error)) return;
  if (!removeLibraryEntries(root)) RemoteLogger::appError.log("Could not finish erasing the local data.");
}

bool PulsegramInternal::discardUndelivered() {
  if (PulsegramInternal::isShutDown()) return false;  // the queue is stopped: the next start finishes the job
  if (!RequestQueue::shared().discardUndelivered(std::chrono::steady_clock::now() + kDiscardAllowance))
    return false;
  auto withdrawn = UserConsent::shared().withdrawn();
  if (!withdrawn) RemoteLogger::appError.log("Could not store the withdrawal of consent.", withdrawn.error());
  return static_cast<bool>(withdrawn);
}

namespace host {

void setConsentRequired(bool required) { UserConsent::shared().setRequired(required); }

Consent consent() { return UserConsent::shared().state(); }

bool grantConsent() {
  std::lock_guard lock(transitions());
  auto& consent = UserConsent::shared();
  // What a denial left behind must be gone before anything may be sent again.
  if (consent.isWithdrawing() && !PulsegramInternal::discardUndelivered()) {
    platform::print("Consent stays denied: what was kept before the denial could not be deleted yet.");
    return false;
  }
  const auto before = consent.state();
  auto stored = consent.grant();
  if (!stored) RemoteLogger::appError.log("Could not store the consent granted.", stored.error());
  if (before != Consent::granted && !PulsegramInternal::isShutDown()) {
    // What waited goes now, and what the server holds for this user is asked for.
    if (auto* queue = RequestQueue::sharedIfMade()) queue->sendNow();
    TriggerEventManager::shared().fetchPendingActions();
    TriggerEventManager::shared().fetchTriggerEventsFromServer();
    RichPushInternal::fetchIfHostShowsPopUps();
    // The device token of before a denial was never kept: the current one is sent again (nothing
    // goes when there is none yet, and the next registration sends it).
    if (before == Consent::denied && ClientRecordView::shared().hasClient())
      (void)PushRegistration::shared().sendDeviceTokenToServer();
  }
  return static_cast<bool>(stored);
}

bool denyConsent() {
  std::lock_guard lock(transitions());
  auto stored = UserConsent::shared().deny();
  if (!stored) RemoteLogger::appError.log("Could not store the denial of consent.", stored.error());
  const bool gone = PulsegramInternal::discardUndelivered();
  return stored && gone;
}

bool eraseLocalData() {
  std::lock_guard lock(transitions());
  const auto root = platform::applicationSupportDirectory();
  const auto client = ClientRecordView::shared().client();
  // From here on the erase is finished by the next configuration should this process die.
  if (auto marked = platform::writeFileAtomically(root / kErasingMarker, "", 0600); !marked) {
    RemoteLogger::appError.log("Could not start erasing the local data.", marked.error());
    return false;
  }

  // Nothing is sent or kept from here on; the queue lets go of its journal and the store.
  PulsegramInternal::markShutDown();
  const auto stopBy = std::chrono::steady_clock::now() + kStopAllowance;
  bool erased = true;
  if (auto* queue = RequestQueue::sharedIfMade()) erased = queue->shutdown(stopBy);
  (void)RemoteLog::sharedInstance().flush(kStopAllowance);  // whatever is not written by then is dropped
  RemoteLog::sharedInstance().setSink([](const std::string&) {});  // lines of later moments go nowhere
  platform::UserDefaults::discardStandard();
  platform::stopDispatchThreads();
  Store::closeShared();

  // A host's own keychain keeps the item elsewhere; the file keychain goes with the folder.
  if (client && client->appId) erased = PulsegramInternal::removeDeviceAppSignature(*client->appId) && erased;
  ReportingIdentity::shared().forget();
  return removeLibraryEntries(root) && erased;
}

}  // namespace host
}  // namespace pulsegram
