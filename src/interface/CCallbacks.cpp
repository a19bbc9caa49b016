#include "interface/CCallbacks.h"

namespace pulsegram::cinterface {
namespace {

// Callbacks that call the library, which calls callbacks, nest only a few deep; past this a
// removal from inside would wait for itself, so it is far beyond any real nesting.
constexpr int kMaxNestedCalls = 64;

// Trivially destructible, so that threads ending (or the library unloaded) run no destructor.
thread_local const void* tRunning[kMaxNestedCalls];
thread_local int tDepth = 0;

}  // namespace

RunningCalls::Guard::Guard(const void* registration) noexcept {
  if (tDepth < kMaxNestedCalls) {
    tRunning[tDepth++] = registration;
    recorded_ = true;
  }
}

RunningCalls::Guard::~Guard() {
  if (recorded_) --tDepth;
}

int RunningCalls::onThisThread(const void* registration) noexcept {
  int count = 0;
  for (int i = 0; i < tDepth; ++i) count += tRunning[i] == registration ? 1 : 0;
  return count;
}

}  // namespace pulsegram::cinterface
