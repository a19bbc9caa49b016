// Events as the request queue's journal holds them: written as records on the host's thread,
// read back as JSON text on the queue's.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "model/Event.h"

namespace pulsegram {
namespace {

using namespace std::chrono;

std::vector<std::byte> recordOf(const Event& event) {
  std::vector<std::byte> bytes(event.recordSize());
  event.writeRecord(bytes.data());
  return bytes;
}

struct RecordCase {
  const char* name;
  std::optional<Parameters> parameters;
  std::string eventName = "purchase";
};

void PrintTo(const RecordCase& value, std::ostream* stream) { *stream << value.name; }

class EventRecordTest : public ::testing::TestWithParam<RecordCase> {
 protected:
  Event make() const {
    const auto& param = GetParam();
    if (!param.parameters) return Event::make(param.eventName);
    auto event = Event::make(param.eventName, *param.parameters);
    EXPECT_TRUE(event);
    return *event;
  }
};

// The record is read back to the same event, and written as exactly the text the event's own
// dictionary form gives.
TEST_P(EventRecordTest, ReadsBackAsTheSameEventAndTheSameText) {
  auto event = make();
  auto record = recordOf(event);
  auto back = Event::fromRecord(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->params(), event.params());
  EXPECT_EQ(back->loggedAtTime(), event.loggedAtTime());

  Event::RecordWriter writer;
  std::string text = "[";
  ASSERT_TRUE(writer.append(record, text));
  EXPECT_EQ(text, "[" + event.renderedParams());
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventRecordTest,
    ::testing::Values(RecordCase{"NoParameters", std::nullopt}, RecordCase{"EmptyParameters", Parameters{}},
                      RecordCase{"EveryType",
                                 Parameters{{"plan", "gold"},
                                            {"seats", 3},
                                            {"price", 9.99},
                                            {"trial", true},
                                            {"off", false},
                                            {"renewal", sys_days{2022y / January / 31} + 12h + 30min + 1ms}}},
                      RecordCase{"Numbers", Parameters{{"big", std::numeric_limits<std::uint64_t>::max()},
                                                       {"small", std::numeric_limits<std::int64_t>::min()},
                                                       {"tiny", 5e-324},
                                                       {"negativeZero", -0.0},
                                                       {"huge", 1.7976931348623157e308}}},
                      RecordCase{"AwkwardText",
                                 Parameters{{"quote\"back\\slash", "line\nbreak\ttab\x01 \u2603 \U0001F600"},
                                            {"", ""},
                                            {"nul", std::string("a\0b", 3)},
                                            {"invalid", std::string("\xc3\x28")}},
                                 "name with \"quotes\" and \u00e9"},
                      RecordCase{"DuplicateKeysInOrder", Parameters{{"k", 1}, {"k", "two"}, {"k", true}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Every prefix of a record, and every record with one byte changed in its structure, is either
// read as some event or refused: never a crash, never text appended for a refused one.
TEST(EventRecordDamageTest, CutOrChangedRecordsAreRefusedOrReadWhole) {
  auto event = Event::make("cut", Parameters{{"a", "text"}, {"b", 2}, {"c", true}});
  ASSERT_TRUE(event);
  auto record = recordOf(*event);
  Event::RecordWriter writer;
  for (std::size_t length = 0; length < record.size(); ++length) {
    std::span<const std::byte> cut(record.data(), length);
    EXPECT_FALSE(Event::fromRecord(cut)) << length;
    std::string text;
    EXPECT_FALSE(writer.append(cut, text)) << length;
    EXPECT_TRUE(text.empty());
  }
  for (std::size_t at = 0; at < record.size(); ++at) {
    auto changed = record;
    changed[at] = static_cast<std::byte>(~static_cast<unsigned char>(changed[at]));
    std::string text;
    const bool written = writer.append(changed, text);
    EXPECT_EQ(written, Event::fromRecord(changed).has_value()) << at;
    if (written) {
      EXPECT_TRUE(nlohmann::json::accept(text)) << at;
    }
  }
}

}  // namespace
}  // namespace pulsegram
