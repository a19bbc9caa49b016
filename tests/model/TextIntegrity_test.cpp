/*
 * Checks that text comes out unchanged when it is valid UTF-8, or with each ill-formed part
 * replaced by U+FFFD. The text is passed through repairUtf8, an event and a user attribute model.
 * kTextCases pairs each input with what must arrive and feeds three parameterized tests. They
 * cover the repair functions alone, an event using the text as name, key and value, and a user
 * attribute using it as name and value. Both dictionaries are dumped to JSON text and parsed back
 * to prove they survive serialization.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/Event.h"
#include "model/UserAttributeModel.h"
#include "support/Utf8.h"

namespace pulsegram {
namespace {

using nlohmann::json;
using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct TextCase {
  const char* label;
  std::string input;
  std::string expected;  // what must arrive: the input itself, or its repair
};

// The overlong, surrogate and beyond-range rows expect one replacement per input byte, while a
// truncated sequence of two or three bytes becomes a single replacement.
const TextCase kTextCases[] = {
    {"quotes", R"(she said "hi" and 'bye')", R"(she said "hi" and 'bye')"},
    {"backslashes", R"(C:\path\n\"x\u0041)", R"(C:\path\n\"x\u0041)"},
    {"NUL characters", "a\0b\0"s, "a\0b\0"s},
    {"control characters", "\t\r\n\x01\x1f\x7f", "\t\r\n\x01\x1f\x7f"},
    {"emoji",
     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
     "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"},
    {"other scripts",
     "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E e\xCC\x81",
     "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E e\xCC\x81"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"replacement character itself", kReplacement, kReplacement},
    {"long text", std::string(200000, 'x') + "\xF0\x9F\x98\x80",
     std::string(200000, 'x') + "\xF0\x9F\x98\x80"},
    {"invalid byte",
     "a\xFF"
     "b",
     "a" + kReplacement + "b"},
    {"lone continuation byte", "\x80x", kReplacement + "x"},
    {"truncated sequence at end", "ab\xE2\x82", "ab" + kReplacement},
    {"truncated sequence before ASCII",
     "\xF0\x9F\x98"
     "ok",
     kReplacement + "ok"},
    {"overlong encoding", "\xC0\xAF", kReplacement + kReplacement},
    {"encoded surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
    {"invalid among valid", "caf\xC3\xA9 \xE9t\xC3\xA9", "caf\xC3\xA9 " + kReplacement + "t\xC3\xA9"},
    {"long invalid text", std::string(100000, '\xFE'),
     [] {
       std::string repaired;
       // One replacement per invalid byte, 100000 in all.
       for (int i = 0; i < 100000; ++i) repaired += kReplacement;
       return repaired;
     }()},
};

class TextIntegrityTest : public ::testing::TestWithParam<TextCase> {};

// The dictionary must survive its trip through JSON text unchanged.
json roundTrip(const json& dictionary) {
  std::string text;
  // nlohmann::json's dump throws on invalid UTF-8 by default, so this catches any text that
  // reached the dictionary unrepaired.
  EXPECT_NO_THROW(text = dictionary.dump());
  return json::parse(text);
}

TEST_P(TextIntegrityTest, RepairKeepsValidTextAndReplacesIllFormedSequences) {
  const TextCase& c = GetParam();
  EXPECT_EQ(repairUtf8(c.input), c.expected);
  // Text counts as valid exactly when repair leaves it unchanged.
  EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected);
  EXPECT_TRUE(isValidUtf8(repairUtf8(c.input)));
}

TEST_P(TextIntegrityTest, EventNameKeyAndValueArriveIntactOrRepaired) {
  const TextCase& c = GetParam();
  auto event = Event::make(c.input, Parameters{{c.input, c.input}});
  ASSERT_TRUE(event.ok());
  const json params = roundTrip(event->params());
  // Equality with the original dictionary shows that NUL characters and very long text survive the
  // dump and parse.
  EXPECT_EQ(params, event->params());
  EXPECT_EQ(params["name"], c.expected);
  EXPECT_EQ(params["parameters"][0]["attributeName"], c.expected);
  EXPECT_EQ(params["parameters"][0]["stringValue"], c.expected);
}

TEST_P(TextIntegrityTest, UserAttributeNameAndValueArriveIntactOrRepaired) {
  const TextCase& c = GetParam();
  auto model = UserAttributeModel::make(c.input, c.input);
  ASSERT_TRUE(model.ok());
  const json params = roundTrip(model->params());
  EXPECT_EQ(params, model->params());
  EXPECT_EQ(params["name"], c.expected);
  EXPECT_EQ(params["stringValue"], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, TextIntegrityTest, ::testing::ValuesIn(kTextCases), [](const auto& testInfo) {
  std::string name;
  // gtest parameter names may hold only letters, digits and underscores, so every other character
  // of the label becomes an underscore.
  for (char ch : std::string(testInfo.param.label))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
}  // namespace pulsegram
