#include "pulsegram/UserAttribute.h"

#include <array>
#include <utility>

namespace pulsegram {
namespace {

constexpr std::array<std::pair<UserAttribute, std::string_view>, 8> kRawValues{{
    {UserAttribute::userId, "User Id"},
    {UserAttribute::name, "Name"},
    {UserAttribute::emailId, "Email Id"},
    {UserAttribute::mobileNumber, "Mobile Number"},
    {UserAttribute::dateOfBirth, "Date Of Birth"},
    {UserAttribute::gender, "Gender"},
    {UserAttribute::country, "Country"},
    {UserAttribute::language, "Language"},
}};

}  // namespace

std::string_view rawValue(UserAttribute attribute) noexcept {
  for (const auto& [candidate, raw] : kRawValues) {
    if (candidate == attribute) return raw;
  }
  return {};
}

std::optional<UserAttribute> userAttributeFromRawValue(std::string_view text) noexcept {
  for (const auto& [attribute, raw] : kRawValues) {
    if (raw == text) return attribute;
  }
  return std::nullopt;
}

}  // namespace pulsegram
