/*
 * Checks how Event builds its dictionary form. That form holds an upper-case UUID eventId, the
 * name, the loggedAtTime read from the injected clock when the event is made, and an optional list
 * of typed parameters. The fixture installs a ManualClock at a fixed instant so times render
 * exactly, and advancing it shows that the time is fixed at construction. Making an event with
 * parameters returns either an event or an AttributeDataTypeError, and a single refused value
 * refuses the whole event.
 */
#include "model/Event.h"

#include <any>
#include <chrono>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace pulsegram {
namespace {

using namespace std::chrono;
using nlohmann::json;

std::set<std::string> keysOf(const json& dictionary) {
  std::set<std::string> keys;
  for (const auto& [key, value] : dictionary.items()) keys.insert(key);
  return keys;
}

bool isUpperCaseUuid(const std::string& text) {
  // regex_match must cover the whole string, so lower-case hex or extra characters around the UUID
  // fail; the static regex is compiled only once.
  static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  return std::regex_match(text, pattern);
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setClock(clock_); }
  // Undoes the setClock from SetUp so the manual clock is not left installed for other tests.
  void TearDown() override { platform::setClock(nullptr); }

  const Date start_ = sys_days{2021y / March / 4} + 5h + 6min + 7s + 89ms;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(start_);
};

TEST_F(EventTest, WithoutParametersHasNoParametersKey) {
  const Event event = Event::make("open");
  // Making an event without parameters leaves out the parameters key entirely, unlike the empty
  // list checked in the next test.
  EXPECT_FALSE(event.parameters().has_value());
  const json params = event.params();
  EXPECT_EQ(keysOf(params), (std::set<std::string>{"eventId", "name", "loggedAtTime"}));
  EXPECT_TRUE(isUpperCaseUuid(params["eventId"])) << params["eventId"];
  EXPECT_EQ(params["eventId"], event.eventId());
  EXPECT_EQ(params["name"], "open");
  EXPECT_EQ(params["loggedAtTime"], "2021-03-04T05:06:07.089Z");
}

TEST_F(EventTest, WithEmptyParametersHasEmptyList) {
  auto event = Event::make("open", Parameters{});
  ASSERT_TRUE(event.ok());
  const json params = event->params();
  EXPECT_EQ(keysOf(params), (std::set<std::string>{"eventId", "name", "loggedAtTime", "parameters"}));
  EXPECT_EQ(params["parameters"], json::array());
}

TEST_F(EventTest, DictionaryFormListsTypedParametersInHostOrder) {
  // The last key would sort before the others, so it shows that the list keeps the order it was
  // given.
  const Parameters parameters{
      {"plan", "gold"}, {"seats", 3},
      {"trial", true},  {"renewal", sys_days{2022y / January / 31} + 1ms},
      {"amount", 9.99}, {"a-last-key-sorting-would-move", false},
  };
  auto event = Event::make("purchase", parameters);
  ASSERT_TRUE(event.ok());
  const json expected = {
      {"eventId", event->eventId()},
      {"name", "purchase"},
      {"loggedAtTime", "2021-03-04T05:06:07.089Z"},
      {"parameters",
       {
           {{"attributeName", "plan"}, {"dataType", "String"}, {"stringValue", "gold"}},
           {{"attributeName", "seats"}, {"dataType", "Number"}, {"numberValue", 3.0}},
           {{"attributeName", "trial"}, {"dataType", "Boolean"}, {"booleanValue", true}},
           {{"attributeName", "renewal"}, {"dataType", "Date"}, {"stringValue", "2022-01-31T00:00:00.001Z"}},
           {{"attributeName", "amount"}, {"dataType", "Number"}, {"numberValue", 9.99}},
           {{"attributeName", "a-last-key-sorting-would-move"},
            {"dataType", "Boolean"},
            {"booleanValue", false}},
       }},
  };
  EXPECT_EQ(event->params(), expected);
  // The integer 3 is stored as a float, 3.0, because every number goes out as a numberValue of
  // type Number.
  EXPECT_EQ(event->params()["parameters"][1]["numberValue"].type(), json::value_t::number_float);
  ASSERT_EQ(event->parameters()->size(), parameters.size());
  EXPECT_EQ((*event->parameters())[2].attributeName(), "trial");
}

TEST_F(EventTest, OneRefusedValueFailsTheWholeEvent) {
  // The refused values are arrays, nested parameters, an empty Value, a value made from an object,
  // NaN, infinity, and a date in year 10000, past four year digits.
  const Value refused[] = {Value::Array{"a"},
                           Parameters{{"k", 1}},
                           Value(),
                           Value::fromObject(1),
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};
  for (const Value& bad : refused) {
    // The bad value sits between valid ones, so no valid entry before or after it can save the
    // event.
    auto event =
        Event::make("purchase", Parameters{{"plan", "gold"}, {"seats", 3}, {"bad", bad}, {"ok", true}});
    ASSERT_FALSE(event.ok()) << static_cast<int>(bad.kind());
    EXPECT_EQ(event.error(), AttributeDataTypeError::invalidValueType);
  }
}

TEST_F(EventTest, EachEventHasItsOwnIdAndConstructionTime) {
  const Event first = Event::make("tap");
  clock_->advance(1500ms);
  const Event second = Event::make("tap");
  clock_->advance(10s);  // rendering later does not move the recorded time
  EXPECT_NE(first.eventId(), second.eventId());
  EXPECT_TRUE(isUpperCaseUuid(second.eventId()));
  EXPECT_EQ(first.params()["loggedAtTime"], "2021-03-04T05:06:07.089Z");
  // 07.089 plus the 1500ms advance gives 08.589; the later 10s advance does not change it.
  EXPECT_EQ(second.params()["loggedAtTime"], "2021-03-04T05:06:08.589Z");
  EXPECT_EQ(second.loggedAtTime(), start_ + 1500ms);
}

TEST_F(EventTest, NamesKeysAndValuesOfAnyLengthStayWhole) {
  const std::string longText(10000, 'n');
  auto event = Event::make(longText, Parameters{{longText + "k", longText + "v"}});
  ASSERT_TRUE(event.ok());
  const json params = event->params();
  EXPECT_EQ(params["name"], longText);
  EXPECT_EQ(params["parameters"][0]["attributeName"], longText + "k");
  EXPECT_EQ(params["parameters"][0]["stringValue"], longText + "v");
  EXPECT_EQ(Event::make("").params()["name"], "");
}

}  // namespace
}  // namespace pulsegram
