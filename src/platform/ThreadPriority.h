#pragma once

namespace pulsegram::platform {

/// Runs the calling thread, one of the library's own, at a background priority (nice 10): its
/// work (storing, batching) must not take a core from the host's threads when cores are few.
void runAtBackgroundPriority();

}  // namespace pulsegram::platform
