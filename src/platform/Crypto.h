#pragma once

namespace pulsegram::platform {

/// Keeps OpenSSL's state until the process ends. Its own exit-time clean-up would free that
/// state under the library's threads, which may still hash or talk TLS while a host exits.
/// Effective only when it runs before anything else initialises OpenSSL; idempotent.
void keepCryptoUntilExit();

}  // namespace pulsegram::platform
