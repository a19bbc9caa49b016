#include "model/DeviceToken.h"

namespace pulsegram {

std::string DeviceToken::string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(token.size() * 2);
  for (auto byte : token) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace pulsegram
