#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "pulsegram/Export.h"

namespace pulsegram::host {

/// What the host tells the library about its own application and environment. Set these
/// before configuring. All functions are thread-safe and never throw.

/// Reports that the application became active (a new session starts, pending events are sent).
/// Call from the host's own lifecycle, on its main thread.
PULSEGRAM_EXPORT void applicationDidBecomeActive();

/// Reports that the application is about to resign active (the session ends, pending events
/// are sent).
PULSEGRAM_EXPORT void applicationWillResignActive();

/// The directory under which the library keeps its store, preferences, keychain items and log
/// (default: $XDG_DATA_HOME/<bundle identifier or executable name>).
PULSEGRAM_EXPORT void setDataDirectory(const std::filesystem::path& directory);

/// A value of the application's info dictionary: text, an integer, a floating-point number or a
/// boolean. Literals pick their kind as written: "3.1.0" is text, 7 an integer, true a boolean.
using BundleValue = std::variant<std::string, std::int64_t, double, bool>;

/// The application's info dictionary, keys to values.
using BundleInfo = std::map<std::string, BundleValue>;

/// Replaces the application's info dictionary, with keys such as "CFBundleIdentifier",
/// "CFBundleName" and "CFBundleShortVersionString" (the version sent with events), written as
/// `setBundleInfo({{"CFBundleIdentifier", "com.example.notes"}})`. A key the library reads as
/// text counts as absent when its value is of another kind. Ill-formed UTF-8 in keys and texts
/// is replaced with U+FFFD. The library keeps a copy.
PULSEGRAM_EXPORT void setBundleInfo(const BundleInfo& infoDictionary);

/// An action the server asks for after a watched event, or holds for the user: "actionType"
/// ("Survey" or "RichPushCampaign"), "forEventName", and when present "surveyId",
/// "richPushCampaignId" and "inAppPopUp" (the pop-up as JSON text).
using TriggerAction = std::map<std::string, std::string>;

/// Calls `observer` with each action the server asks for: at most one survey and one campaign
/// per answer, surveys first. Surveys are the host's to show. Runs on a thread of the library's;
/// an observer stays for the life of the process.
PULSEGRAM_EXPORT void addTriggerActionObserver(std::function<void(const TriggerAction& action)> observer);

/// Where the library's fixed English lines go (default: standard output). An empty handler
/// restores the default. The handler may be called from any thread.
PULSEGRAM_EXPORT void setPrintHandler(std::function<void(std::string_view line)> handler);

/// The four server environments' base URLs. Each must be https (plain http only to a loopback
/// host: 127.0.0.0/8, localhost or [::1]) and end with "/".
struct BaseURLs {
  std::string production;
  std::string alternateProduction;
  std::string development;
  std::string staging;
};

/// Replaces the base URLs. Returns false, changing nothing, when one of them is not acceptable.
PULSEGRAM_EXPORT bool setBaseURLs(const BaseURLs& urls);

/// A PEM file of certificate authorities to verify the server with, in place of the system's
/// (empty restores the system's).
PULSEGRAM_EXPORT void setCertificateAuthorityFile(const std::filesystem::path& file);

/// The most bytes of requests the library keeps stored while it can't deliver them (default
/// 100 MiB). When more would be stored, the oldest requests are dropped, and the remote log says
/// how many. Takes effect with the next request stored.
PULSEGRAM_EXPORT void setStorageLimit(std::uint64_t bytes);

/// The user's choice about what the library collects and sends.
enum class Consent {
  pending,  ///< not asked yet: events and the rest are kept on this device, nothing is sent
  granted,  ///< collected and sent
  denied,   ///< nothing is kept and nothing is sent
};

/// Whether the user must agree before anything leaves the device (default false). Set it before
/// configuring: a data directory where no choice was ever made then starts pending instead of
/// granted.
PULSEGRAM_EXPORT void setConsentRequired(bool required);

/// The choice in force: the one last made on this data directory (in this run or an earlier
/// one), else pending or granted as `setConsentRequired` says.
PULSEGRAM_EXPORT Consent consent();

/// The user agrees: what was kept while pending is sent in order, then everything that follows;
/// the server's trigger lists and pop-ups are fetched. Returns whether the choice is stored for
/// later runs too (false: it holds for this run only; or, when what a denial kept could not be
/// deleted yet, consent stays denied, with a printed line). Thread-safe; may be called at any time.
PULSEGRAM_EXPORT bool grantConsent();

/// The user refuses or withdraws: from the call on nothing is kept and nothing is sent (a
/// request already on the wire may complete), and everything kept and not delivered is deleted
/// from memory and from the files before it returns. Returns whether the choice is stored and
/// every such record is gone (false: what is left goes at the next start). Thread-safe; blocks
/// the caller while the files are rewritten.
PULSEGRAM_EXPORT bool denyConsent();

/// Erases everything the library keeps for the application in its data directory: the store
/// (with copies of damaged files), the event journal, the user defaults, the keychain items, the
/// remote log, and the identity held in memory. The library stops for the rest of the process,
/// as after `shutdown`, without sending anything more; the next run starts as a first install
/// (a new guest user and install event). A denied consent stays stored, so that the erase never
/// brings collection back. Returns whether every file is gone. Blocks the caller.
PULSEGRAM_EXPORT bool eraseLocalData();

/// Runs the library's main-thread work (lifecycle observers with no queue, UI callbacks) through
/// the host's own executor instead of a thread of the library's. An empty executor restores it.
PULSEGRAM_EXPORT void setMainExecutor(std::function<void(std::function<void()>)> executor);

}  // namespace pulsegram::host
