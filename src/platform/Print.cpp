/*
 * Sends library output lines to an installable handler, or to standard output. The handler slot
 * and standard output writes share one never-deleted mutex. `print` copies the handler under the
 * lock and calls it outside the lock, so a handler may call `print` or `setPrintHandler` without
 * deadlocking.
 */
#include "platform/Print.h"

#include <cstdio>
#include <mutex>

namespace pulsegram::platform {
namespace {

std::mutex& printMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

PrintHandler& handlerSlot() {  // guarded by printMutex()
  static auto* handler = new PrintHandler;
  return *handler;
}

}  // namespace

void print(std::string_view line) {
  PrintHandler handler;
  {
    std::lock_guard lock(printMutex());
    handler = handlerSlot();
  }
  try {
    if (handler) {
      handler(line);
      return;
    }
  } catch (...) {
    return;  // a host's handler must not take the library down
  }
  // Locked again so that lines written by concurrent threads don't interleave on standard output.
  std::lock_guard lock(printMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void setPrintHandler(PrintHandler handler) {
  std::lock_guard lock(printMutex());
  handlerSlot() = std::move(handler);
}

}  // namespace pulsegram::platform
