#pragma once

#include <optional>
#include <string_view>

#include "pulsegram/Export.h"
namespace pulsegram {

/// The well-known user attributes. Setting a value for one of them is the same as setting it for
/// its raw value as a text key. Plain enumeration: thread-safe.
enum class UserAttribute { userId, name, emailId, mobileNumber, dateOfBirth, gender, country, language };

/// The attribute's name as sent: "User Id", "Name", "Email Id", "Mobile Number", "Date Of Birth",
/// "Gender", "Country" or "Language". Thread-safe; never fails.
PULSEGRAM_EXPORT std::string_view rawValue(UserAttribute attribute) noexcept;

/// The attribute whose raw value is exactly `text` (case-sensitive, no trimming), or nothing.
/// Thread-safe; never fails.
PULSEGRAM_EXPORT std::optional<UserAttribute> userAttributeFromRawValue(std::string_view text) noexcept;

}  // namespace pulsegram
