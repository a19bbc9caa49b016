#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pulsegram::host {

/// What the host tells the library about its own application and environment. Set these
/// before configuring. All functions are thread-safe and never throw.

/// Reports that the application became active (a new session starts, pending events are sent).
/// Call from the host's own lifecycle, on its main thread.
void applicationDidBecomeActive();

/// Reports that the application is about to resign active (the session ends, pending events
/// are sent).
void applicationWillResignActive();

/// The directory under which the library keeps its store, preferences, keychain items and log
/// (default: $XDG_DATA_HOME/<bundle identifier or executable name>).
void setDataDirectory(const std::filesystem::path& directory);

/// The application's info dictionary, a JSON object with keys such as "CFBundleIdentifier",
/// "CFBundleName" and "CFBundleShortVersionString" (the version sent with events). Ill-formed
/// UTF-8 in its keys and texts is replaced with U+FFFD.
void setBundleInfo(const nlohmann::json& infoDictionary);

/// Where the library's fixed English lines go (default: standard output). An empty handler
/// restores the default. The handler may be called from any thread.
void setPrintHandler(std::function<void(std::string_view line)> handler);

/// The four server environments' base URLs. Each must be https (plain http only to a loopback
/// host: 127.0.0.0/8, localhost or [::1]) and end with "/".
struct BaseURLs {
  std::string production;
  std::string alternateProduction;
  std::string development;
  std::string staging;
};

/// Replaces the base URLs. Returns false, changing nothing, when one of them is not acceptable.
bool setBaseURLs(const BaseURLs& urls);

/// A PEM file of certificate authorities to verify the server with, in place of the system's
/// (empty restores the system's).
void setCertificateAuthorityFile(const std::filesystem::path& file);

/// The most bytes of requests the library keeps stored while it can't deliver them (default
/// 100 MiB). When more would be stored, the oldest requests are dropped, and the remote log says
/// how many. Takes effect with the next request stored.
void setStorageLimit(std::uint64_t bytes);

/// Runs the library's main-thread work (lifecycle observers with no queue, UI callbacks) through
/// the host's own executor instead of a thread of the library's. An empty executor restores it.
void setMainExecutor(std::function<void(std::function<void()>)> executor);

}  // namespace pulsegram::host
