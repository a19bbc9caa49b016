/*
 * Checks the UserAttribute names and UserAttributeModel's dictionary form. Each name converts to
 * its raw text and back, and raw text converts to a name only on an exact match. A model made from
 * a name and a Value renders four keys: the name, a dataType, one value key chosen by the type,
 * and loggedAtTime from the injected ManualClock. Its upper-case UUID idempotencyId stays outside
 * the dictionary. Values the model refuses give an invalidValueType error instead of a model.
 */
#include "model/UserAttributeModel.h"

#include <chrono>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "pulsegram/UserAttribute.h"

namespace pulsegram {
namespace {

using namespace std::chrono;
using nlohmann::json;

std::set<std::string> keysOf(const json& dictionary) {
  std::set<std::string> keys;
  for (const auto& [key, value] : dictionary.items()) keys.insert(key);
  return keys;
}

TEST(UserAttributeTest, RawValuesConvertExactly) {
  const std::pair<UserAttribute, const char*> cases[] = {
      {UserAttribute::userId, "User Id"},
      {UserAttribute::name, "Name"},
      {UserAttribute::emailId, "Email Id"},
      {UserAttribute::mobileNumber, "Mobile Number"},
      {UserAttribute::dateOfBirth, "Date Of Birth"},
      {UserAttribute::gender, "Gender"},
      {UserAttribute::country, "Country"},
      {UserAttribute::language, "Language"},
  };
  for (const auto& [attribute, raw] : cases) {
    EXPECT_EQ(rawValue(attribute), raw);
    EXPECT_EQ(userAttributeFromRawValue(raw), attribute) << raw;
  }
  // A change of case, surrounding spaces, a missing space and the camel-case spelling are all
  // refused.
  for (const char* other : {"email id", "EMAIL ID", " Email Id", "Email Id ", "EmailId", "", "emailId"}) {
    EXPECT_EQ(userAttributeFromRawValue(other), std::nullopt) << other;
  }
}

class UserAttributeModelTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::setClock(clock_); }
  void TearDown() override { platform::setClock(nullptr); }

  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(sys_days{2021y / March / 4} + 5h + 6min + 7s + 89ms);
};

TEST_F(UserAttributeModelTest, DictionaryFormHasNameTimeTypeAndOneValueKey) {
  struct Case {
    std::string name;
    Value value;
    json expected;
  };
  // Text and dates both go under stringValue and are told apart by dataType. Numbers become
  // floats, so 42 is expected as 42.0, and a date with no time of day renders as midnight UTC with
  // zero milliseconds.
  const Case cases[] = {
      {std::string(rawValue(UserAttribute::emailId)),
       "ada@example.com",
       {{"name", "Email Id"}, {"dataType", "String"}, {"stringValue", "ada@example.com"}}},
      {"age", 42, {{"name", "age"}, {"dataType", "Number"}, {"numberValue", 42.0}}},
      {"score", 0.5, {{"name", "score"}, {"dataType", "Number"}, {"numberValue", 0.5}}},
      {std::string(rawValue(UserAttribute::dateOfBirth)),
       sys_days{1969y / July / 20},
       {{"name", "Date Of Birth"}, {"dataType", "Date"}, {"stringValue", "1969-07-20T00:00:00.000Z"}}},
      {"subscribed", false, {{"name", "subscribed"}, {"dataType", "Boolean"}, {"booleanValue", false}}},
  };
  for (const auto& c : cases) {
    auto model = UserAttributeModel::make(c.name, c.value);
    ASSERT_TRUE(model.ok()) << c.name;
    json expected = c.expected;
    // Every case was made at the clock's fixed instant, so one loggedAtTime is added to each
    // expectation.
    expected["loggedAtTime"] = "2021-03-04T05:06:07.089Z";
    EXPECT_EQ(model->params(), expected) << c.name;
    // Exactly four keys confirms that only one value key is written for each type.
    EXPECT_EQ(keysOf(model->params()).size(), 4u);
  }
}

TEST_F(UserAttributeModelTest, RefusedValueGivesNoModel) {
  // The same kinds of value refused for event parameters: an array, an empty Value and infinity.
  for (const Value& bad : {Value(Value::Array{1}), Value(), Value(std::numeric_limits<double>::infinity())}) {
    auto model = UserAttributeModel::make("tags", bad);
    ASSERT_FALSE(model.ok());
    EXPECT_EQ(model.error(), AttributeDataTypeError::invalidValueType);
  }
}

TEST_F(UserAttributeModelTest, EachModelHasItsOwnIdempotencyIdOutsideTheDictionary) {
  auto first = UserAttributeModel::make("age", 42);
  clock_->advance(2s);
  auto second = UserAttributeModel::make("age", 42);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(std::regex_match(first->idempotencyId(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_NE(first->idempotencyId(), second->idempotencyId());
  // The 2s advance before the second model moves its time from 07.089 to 09.089.
  EXPECT_EQ(second->params()["loggedAtTime"], "2021-03-04T05:06:09.089Z");
  EXPECT_EQ(keysOf(first->params()),
            (std::set<std::string>{"loggedAtTime", "name", "dataType", "numberValue"}));
}

}  // namespace
}  // namespace pulsegram
