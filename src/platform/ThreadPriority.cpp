#include "platform/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pulsegram::platform {

void runAtBackgroundPriority() {
  constexpr int kBackgroundNice = 10;
  // On Linux the nice value belongs to the thread. A failure (a sandbox that forbids it) only
  // leaves the thread at the host's priority, which is what it would have had anyway.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kBackgroundNice);
}

}  // namespace pulsegram::platform
