/*
 * Maps each user attribute to the text the server uses and back, through one constant table
 * searched in both directions.
 */
#include "pulsegram/UserAttribute.h"

#include "support/RawValues.h"

namespace pulsegram {
namespace {

constexpr RawValueTable<UserAttribute, 8> kRawValues{{{
    {UserAttribute::userId, "User Id"},
    {UserAttribute::name, "Name"},
    {UserAttribute::emailId, "Email Id"},
    {UserAttribute::mobileNumber, "Mobile Number"},
    {UserAttribute::dateOfBirth, "Date Of Birth"},
    {UserAttribute::gender, "Gender"},
    {UserAttribute::country, "Country"},
    {UserAttribute::language, "Language"},
}}};

}  // namespace

std::string_view rawValue(UserAttribute attribute) noexcept { return kRawValues.rawValue(attribute); }

// Gives the attribute whose table text equals `text` exactly, if the table lists one.
std::optional<UserAttribute> userAttributeFromRawValue(std::string_view text) noexcept {
  return kRawValues.fromRawValue(text);
}

}  // namespace pulsegram
