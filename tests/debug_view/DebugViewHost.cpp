// A host program for the debug view's browser test: it reports to the collector at the base URL
// it is given, from the data directory it is given, then waits until everything is delivered.
//
//   pulsegram_debug_view_host BASE_URL DATA_DIRECTORY
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>

#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pulsegram_debug_view_host BASE_URL DATA_DIRECTORY\n";
    return 2;
  }
  const std::string base = argv[1];
  pulsegram::host::setDataDirectory(argv[2]);
  pulsegram::host::setBundleInfo({{"CFBundleIdentifier", "io.pulsegram.debugview"},
                                  {"CFBundleName", "Debug View Host"},
                                  {"CFBundleShortVersionString", "1.0.0"}});
  if (!pulsegram::host::setBaseURLs({base, base, base, base})) {
    std::cerr << "base URL refused: " << base << "\n";
    return 2;
  }
  auto pulsegram = pulsegram::Pulsegram::shared();
  pulsegram->configure("debug-view-app", pulsegram::UserId{"viewer-1"});
  pulsegram->log("screen_view", {{"screen", "home"}, {"load_ms", 182}});
  pulsegram->log("purchase", {{"sku", "PRO-1Y"},
                              {"price", 59.99},
                              {"trial", false},
                              {"purchased_at", std::chrono::system_clock::now()}});
  pulsegram->set("ada@example.com", pulsegram::UserAttribute::emailId);
  pulsegram->handleRemoteNotification({{"notificationId", "note-7"}});
  // Long enough for a request that got a scripted failure to be sent again and delivered.
  const bool delivered = pulsegram::flush(std::chrono::seconds(60));
  std::cout << "delivered: " << (delivered ? "yes" : "no") << std::endl;
  return delivered ? 0 : 1;
}
