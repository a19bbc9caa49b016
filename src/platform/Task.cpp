/*
 * Turns a captured exception into a library Error. It keeps `what()` for std::exception, and uses
 * "unknown exception" for anything else.
 */
#include "platform/Task.h"

#include <stdexcept>

namespace pulsegram::platform::detail {

Error errorFromException(std::exception_ptr exception) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(exception));
  } catch (const std::exception& caught) {
    what = caught.what();
  } catch (...) {
  }
  return makeError("Pulsegram.Exception", 0, {}, what);
}

}  // namespace pulsegram::platform::detail
