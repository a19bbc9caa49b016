#pragma once

#include <functional>
#include <string_view>

namespace pulsegram::platform {

/// Receives each fixed line the library prints, without a trailing newline.
using PrintHandler = std::function<void(std::string_view line)>;

/// Prints one line through the handler in force: by default the line and a newline to standard
/// output. Thread-safe; never throws.
void print(std::string_view line);

/// Redirects `print` (an empty handler restores standard output). Thread-safe.
void setPrintHandler(PrintHandler handler);

}  // namespace pulsegram::platform
