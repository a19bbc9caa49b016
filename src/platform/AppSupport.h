#pragma once

#include <filesystem>

namespace pulsegram::platform {

/// The directory under which the library keeps everything it stores on disk. Default:
/// $XDG_DATA_HOME/<bundle identifier or executable name>, with ~/.local/share for an unset
/// XDG_DATA_HOME. Created (mode 0700) on first use; a failure to create it is left to the first
/// writer to report. Thread-safe.
std::filesystem::path applicationSupportDirectory();

/// Makes `directory` the application-support directory (empty restores the default). Meant to
/// be called by the host before configuring, and by tests.
void setApplicationSupportDirectory(std::filesystem::path directory);

}  // namespace pulsegram::platform
