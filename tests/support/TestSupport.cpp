/*
 * Provides small file and timing helpers for tests: a self-removing temporary directory,
 * whole-file read and write, and a polling wait with a deadline.
 */
#include "support/TestSupport.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace pulsegram::testing {

TemporaryDirectory::TemporaryDirectory() {
  auto pattern = (std::filesystem::temp_directory_path() / "pulsegram-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty.
  if (char* made = mkdtemp(pattern.data())) path_ = made;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  // Owner permissions are added first so that remove_all can enter directories a test made
  // read-only. Errors are collected rather than thrown, since this runs in a destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               error);
  std::filesystem::remove_all(path_, error);
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output << text;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // Checks one last time at the deadline, so a condition that became true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pulsegram::testing
