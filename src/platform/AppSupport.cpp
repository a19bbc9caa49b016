/*
 * Finds the directory the library stores under: a path set through setApplicationSupportDirectory
 * wins; otherwise one is derived from XDG_DATA_HOME, HOME or the temporary directory plus the
 * host's name. The chosen path sits in a mutex-guarded slot, and the directory is created on each
 * lookup.
 */
#include "platform/AppSupport.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/Bundle.h"

namespace pulsegram::platform {
namespace {

struct Slot {
  std::mutex mutex;  // guards `chosen`
  std::filesystem::path chosen;
};

Slot& slot() {
  // Allocated and never freed, so calls made during static destruction still find the slot.
  static auto* instance = new Slot;
  return *instance;
}

std::filesystem::path defaultDirectory() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  auto name = Bundle::main().string("CFBundleIdentifier").value_or(executableName());
  // Such a name would not name a single child of base; e.g. "com.x/y" falls back to the
  // executable's name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    name = executableName();
  }
  return base / name;
}

}  // namespace

std::filesystem::path applicationSupportDirectory() {
  std::filesystem::path directory;
  {
    std::lock_guard lock(slot().mutex);
    directory = slot().chosen;
  }
  if (directory.empty()) directory = defaultDirectory();
  std::error_code error;
  // Permissions are narrowed only when this call created something, so an existing directory keeps
  // its mode; errors are dropped.
  if (std::filesystem::create_directories(directory, error)) {
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
  }
  return directory;
}

void setApplicationSupportDirectory(std::filesystem::path directory) {
  std::lock_guard lock(slot().mutex);
  slot().chosen = std::move(directory);
}

}  // namespace pulsegram::platform
