/*
 * Checks two rules of `log` against the fixture's collector: names longer than 40 user-perceived
 * characters are cut to 40 and warned about once, and any attribute value of an unsupported type
 * refuses the whole event. Each test configures, flushes and clears the collector first, so only
 * its own events are counted. It then logs, flushes again, and compares what the server received,
 * and what was printed, with each row's expectation.
 */
#include <cmath>
#include <limits>

#include "interface/PulsegramInternal.h"
#include "interface/RoadFixture.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;
using testing::json;

// Concatenates `piece` `times` times; zero or a negative count gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// One case of the name table; when `name` equals `sent`, no cut and no warning are expected.
struct NameRow {
  const char* label;
  std::string name;  // as the host logs it
  std::string sent;  // as the server receives it
};

// The exact line expected for a cut name; it quotes the name as logged, uncut.
std::string warningFor(const std::string& name) {
  return "Event name '" + name + "' should be less than 40 characters.";
}

class EventNameTest : public testing::RoadTest {};

// Names are cut to 40 user-perceived characters (extended grapheme clusters), with a warning
// that quotes the name whole; names of 40 or fewer pass untouched and silently.
TEST_F(EventNameTest, LongNamesAreCutToFortyCharactersAndWarned) {
  const std::string thumbs = "\U0001F44D\U0001F3FD";  // thumbs up, skin tone: one character
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // joined family: one character
  const std::string flag = "\U0001F1EB\U0001F1F7";                          // regional indicator pair
  const std::string accent = "e\u0301";                                     // e + combining acute
  const std::string hangul = "\u1100\u1161\u11A8";                          // conjoining jamo: one syllable
  // Cut rows drop only the excess clusters: 41 b's arrive as 40, and in the CR LF row 39 e's plus
  // CR LF make 40, so only the f is dropped.
  const std::vector<NameRow> rows = {
      {"forty ascii", repeat("a", 40), repeat("a", 40)},
      {"forty-one ascii", repeat("b", 41), repeat("b", 40)},
      {"much longer", repeat("c", 200), repeat("c", 40)},
      {"empty", "", ""},
      {"forty emoji with modifiers", repeat(thumbs, 40), repeat(thumbs, 40)},
      {"forty emoji and one more", repeat(thumbs, 40) + "x", repeat(thumbs, 40)},
      {"forty-one joined families", repeat(family, 41), repeat(family, 40)},
      {"forty flags", repeat(flag, 40), repeat(flag, 40)},
      {"forty-one flags", repeat(flag, 41), repeat(flag, 40)},
      {"forty-one combining marks", repeat(accent, 41), repeat(accent, 40)},
      {"forty with a trailing mark", repeat("d", 39) + accent, repeat("d", 39) + accent},
      {"forty-one jamo syllables", repeat(hangul, 41), repeat(hangul, 40)},
      // CR LF is one character.
      {"forty-one with CR LF", repeat("e", 39) + "\r\n" + "f", repeat("e", 39) + "\r\n"},
  };

  Pulsegram::shared()->configure("app-1");
  // This first flush delivers what configure itself sends, so the clear leaves only the rows'
  // events.
  ASSERT_TRUE(flush(20s));
  collector.clear();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row index travels as a parameter so each received name can be matched to its row,
    // whatever the arrival order.
    Pulsegram::shared()->log(rows[i].name, {{"row", static_cast<int>(i)}});
  }
  ASSERT_TRUE(flush(20s));

  std::map<int, std::string> sentByRow;
  for (const auto& event : testing::eventsIn(collector.requests())) {
    auto row = testing::parameterOf(event, "row");
    ASSERT_TRUE(row) << event.dump();
    // Numbers arrive as a double `numberValue`, so the index is read as double and cast back.
    auto index = static_cast<int>((*row)["numberValue"].get<double>());
    EXPECT_FALSE(sentByRow.contains(index)) << "row " << index << " sent twice";
    sentByRow[index] = event.value("name", "");
  }
  ASSERT_EQ(sentByRow.size(), rows.size());

  std::vector<std::string> expectedLines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(sentByRow[static_cast<int>(i)], rows[i].sent);
    // Warnings are expected only for changed names, in row order, so the printed lines must follow
    // logging order too.
    if (rows[i].sent != rows[i].name) expectedLines.push_back(warningFor(rows[i].name));
  }
  EXPECT_EQ(printed.lines(), expectedLines);
}

// A value of a type the library does not send refuses the whole event: no partial event.
TEST_F(EventNameTest, UnsupportedValuesRefuseTheWholeEvent) {
  const std::vector<std::pair<const char*, Value>> rows = {
      {"array", Value::Array{"a", "b"}},
      {"empty array", Value::Array{}},
      {"dictionary", Value::Dictionary{{"k", "v"}}},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"null", nullptr},
      {"object", Value::fromObject(std::string("opaque"))},
  };
  Pulsegram::shared()->configure("app-1");
  ASSERT_TRUE(flush(20s));
  collector.clear();

  for (const auto& [label, value] : rows) {
    SCOPED_TRACE(label);
    // Counting lines around each call checks that exactly one line is printed per refused event,
    // even though its other two values are valid.
    const auto before = printed.lines().size();
    Pulsegram::shared()->log("refused", {{"fine", 1}, {"bad", value}, {"also fine", "text"}});
    auto lines = printed.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "Invalid Event Attribute Value Type Execption");
  }
  // A control event with one value of each supported type; all five must arrive as parameters.
  Pulsegram::shared()->log("accepted", {{"text", "t"},
                                        {"integer", 7},
                                        {"double", 2.5},
                                        {"boolean", true},
                                        {"date", std::chrono::system_clock::now()}});
  ASSERT_TRUE(flush(20s));
  // No refused event may reach the server, not even with its valid values alone.
  EXPECT_TRUE(testing::eventsNamed(collector, "refused").empty());
  auto accepted = testing::eventsNamed(collector, "accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["parameters"].size(), 5u);
}

}  // namespace
}  // namespace pulsegram
