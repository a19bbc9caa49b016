#include "platform/Utf8.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace pulsegram::platform {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// ICU's U8_NEXT works on any integer offsets, so text longer than 2 GiB is fine.
using Offset = std::int64_t;

const std::uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

}  // namespace

bool isValidUtf8(std::string_view text) noexcept {
  const std::uint8_t* bytes = bytesOf(text);
  const auto length = static_cast<Offset>(text.size());
  for (Offset i = 0; i < length;) {
    if (bytes[i] < 0x80) {  // ASCII, the common case, without the decoder
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  const std::uint8_t* bytes = bytesOf(text);
  const auto length = static_cast<Offset>(text.size());
  std::string repaired;
  repaired.reserve(text.size() + 8);
  for (Offset i = 0; i < length;) {
    const Offset start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      repaired += kReplacementCharacter;
    } else {
      repaired.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return repaired;
}

nlohmann::json repairUtf8InJson(nlohmann::json value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!isValidUtf8(text)) text = repairUtf8(text);
  } else if (value.is_array()) {
    for (auto& element : value) element = repairUtf8InJson(std::move(element));
  } else if (value.is_object()) {
    nlohmann::json repaired = nlohmann::json::object();
    for (auto entry = value.begin(); entry != value.end(); ++entry) {
      repaired[repairUtf8(entry.key())] = repairUtf8InJson(std::move(entry.value()));
    }
    return repaired;
  }
  return value;
}

}  // namespace pulsegram::platform
