/*
 * Reports the library version as text and as a fixed number.
 */
#include <pulsegram/Version.h>

namespace pulsegram {

std::string_view versionString() noexcept { return PULSEGRAM_VERSION_STRING; }

double versionNumber() noexcept { return 1.0; }

}  // namespace pulsegram
