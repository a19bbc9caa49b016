#include "platform/Utf8.h"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>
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

std::string cutToGraphemes(const std::string& text, std::size_t limit, bool& wasCut) {
  wasCut = false;
  // Every logged name passes here: a text of at most `limit` code points has at most `limit`
  // characters, so the common short name needs no break iterator.
  std::size_t codePoints = 0;
  for (unsigned char byte : text) codePoints += (byte & 0xC0) != 0x80 ? 1 : 0;
  if (codePoints <= limit) return text;

  // Making a character break iterator costs far more than running one: one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> breaks;
  UErrorCode status = U_ZERO_ERROR;
  if (!breaks) {
    breaks.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) breaks.reset();
    if (!breaks) return text;
  }
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  breaks->setText(utext, status);
  if (U_FAILURE(status)) {
    utext_close(utext);
    return text;
  }
  int32_t boundary = breaks->first();
  std::size_t count = 0;
  while (boundary != icu::BreakIterator::DONE && count < limit) {
    boundary = breaks->next();
    if (boundary != icu::BreakIterator::DONE) ++count;
  }
  // After `limit` characters, any further boundary means the text is longer.
  std::string result = text;
  if (count == limit && boundary != icu::BreakIterator::DONE && breaks->next() != icu::BreakIterator::DONE) {
    wasCut = true;
    result = text.substr(0, static_cast<std::size_t>(boundary));
  }
  utext_close(utext);
  return result;
}

}  // namespace pulsegram::platform
