// A host program as a consumer project builds it: public headers only. It keeps its data in the
// directory it is given and points every server environment at a loopback port where nothing
// listens, so that it never reaches out; whether the flush and the shutdown deliver is printed, not
// judged.
#include <pulsegram/Host.h>
#include <pulsegram/Pulsegram.h>
#include <pulsegram/Version.h>

#include <chrono>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: consumer <data directory> <base URL>\n";
    return 2;
  }
  std::cout << "pulsegram " << pulsegram::versionString() << '\n';

  pulsegram::host::setDataDirectory(argv[1]);
  pulsegram::host::setBundleInfo({{"CFBundleIdentifier", "io.pulsegram.consumer"},
                                  {"CFBundleShortVersionString", "1.2.3"},
                                  {"CFBundleVersion", 42}});
  pulsegram::host::setPrintHandler(
      [](std::string_view line) { std::cout << "[pulsegram] " << line << '\n'; });
  const std::string base = argv[2];
  if (!pulsegram::host::setBaseURLs({base, base, base, base})) {
    std::cerr << "base URL refused: " << base << '\n';
    return 1;
  }

  auto pulsegram = pulsegram::Pulsegram::shared();
  pulsegram->configure("consumer-app", pulsegram::OrganizationId{"dev-consumer"});
  pulsegram->log("consumer_started", {{"attempt", 1}, {"mode", "check"}, {"cold", true}});
  const bool flushed = pulsegram::flush(std::chrono::seconds(2));
  std::cout << "flushed: " << (flushed ? "yes" : "no") << '\n';
  // Unloading-ready: the library's threads end and its files close; nothing is sent any more.
  const bool shutDown = pulsegram::shutdown(std::chrono::seconds(1));
  std::cout << "shut down, everything delivered: " << (shutDown ? "yes" : "no") << '\n';
  return 0;
}
