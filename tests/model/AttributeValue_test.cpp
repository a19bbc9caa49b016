/*
 * Checks the two stages a host value passes through before it is sent as a user attribute. Value's
 * constructors have to give each C++ literal the kind a host expects, and the static_asserts keep
 * pointers, characters and std::any from converting at all. AttributeValue::make then types each
 * accepted value as string, date, number or boolean, and addTo writes exactly two keys, dataType
 * and one value key, into a JSON object. Values JSON cannot carry (null, arrays, dictionaries,
 * objects, NaN, infinities, long doubles beyond double) are refused with invalidValueType. The raw
 * dataType names must convert both ways, matching exactly.
 */
#include "model/AttributeValue.h"

#include <any>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "pulsegram/Value.h"

namespace pulsegram {
namespace {

using namespace std::chrono;
using Type = AttributeValue::ServerAttributeValueType;

// What a host can write must not change kind behind its back.
static_assert(!std::is_constructible_v<Value, int*>, "no pointer may become a boolean");
// Without these asserts a pointer could quietly convert to bool and be sent as a boolean.
static_assert(!std::is_constructible_v<Value, const void*>, "no pointer may become a boolean");
// A char would otherwise widen to an integer and be sent as its code.
static_assert(!std::is_constructible_v<Value, char>, "a character is not a number");
// Arbitrary objects are only accepted through Value::fromObject.
static_assert(!std::is_constructible_v<Value, std::any>, "objects are wrapped on purpose only");

TEST(ValueTest, LiteralsTypeAsAHostExpects) {
  const char* pointer = "text";
  const char* nullPointer = nullptr;
  // A literal, a pointer, a std::string and a string_view all have to give text.
  EXPECT_EQ(Value("text").kind(), Value::Kind::text);
  EXPECT_EQ(Value(pointer).kind(), Value::Kind::text);
  EXPECT_EQ(Value(std::string("text")).kind(), Value::Kind::text);
  EXPECT_EQ(Value(std::string_view("text")).kind(), Value::Kind::text);
  // A null char pointer gives null, not text, so nothing tries to read through it.
  EXPECT_EQ(Value(nullPointer).kind(), Value::Kind::null);
  EXPECT_EQ(Value(true).kind(), Value::Kind::boolean);
  EXPECT_EQ(Value(3).kind(), Value::Kind::integer);
  // Unsigned integers are integers too, not floating point.
  EXPECT_EQ(Value(3u).kind(), Value::Kind::integer);
  EXPECT_EQ(Value(3.5).kind(), Value::Kind::floatingPoint);
  EXPECT_EQ(Value(3.5f).kind(), Value::Kind::floatingPoint);
  EXPECT_EQ(Value(system_clock::now()).kind(), Value::Kind::date);
  EXPECT_EQ(Value(sys_days{2021y / March / 4}).kind(), Value::Kind::date);
  EXPECT_EQ(Value().kind(), Value::Kind::null);
  EXPECT_EQ(Value(nullptr).kind(), Value::Kind::null);
  EXPECT_EQ(Value(Value::Array{1, "two"}).kind(), Value::Kind::array);
  EXPECT_EQ(Value(Parameters{{"a", 1}}).kind(), Value::Kind::dictionary);
  // fromObject is the only way to make an object kind here.
  EXPECT_EQ(Value::fromObject(42).kind(), Value::Kind::object);

  // Parameters keeps the order of its braced list, which the index lookups below rely on.
  const Parameters parameters{{"plan", "gold"}, {"seats", 3}, {"trial", true}, {"ratio", 0.5}};
  ASSERT_EQ(parameters.size(), 4u);
  EXPECT_EQ(*parameters[0].second.text(), "gold");
  // number() gives an integer as a double, so 3 reads as 3.0.
  EXPECT_EQ(parameters[1].second.number(), 3.0);
  EXPECT_EQ(parameters[2].second.boolean(), true);
  EXPECT_EQ(parameters[2].second.number(), std::nullopt);  // a boolean is not a number
  EXPECT_EQ(parameters[3].second.number(), 0.5);
}

// valueKey names the single key written besides dataType, and expected is compared by value and by
// JSON type.
struct TypingCase {
  const char* label;
  Value value;
  Type type;
  const char* valueKey;
  nlohmann::json expected;
};

class AttributeValueTypingTest : public ::testing::TestWithParam<TypingCase> {};

// Every accepted value must type as expected and add exactly two keys to an empty object.
TEST_P(AttributeValueTypingTest, TypesValueAndWritesOneValueKey) {
  const TypingCase& c = GetParam();
  auto typed = AttributeValue::make(c.value);
  ASSERT_TRUE(typed.ok()) << c.label;
  EXPECT_EQ(typed->valueType(), c.type) << c.label;

  nlohmann::json dictionary = nlohmann::json::object();
  typed->addTo(dictionary);
  EXPECT_EQ(dictionary.size(), 2u) << dictionary.dump();
  // dataType holds the raw name of the type, such as "Number" for an int.
  EXPECT_EQ(dictionary["dataType"], rawValue(c.type)) << c.label;
  ASSERT_TRUE(dictionary.contains(c.valueKey)) << dictionary.dump();
  EXPECT_EQ(dictionary[c.valueKey], c.expected) << c.label;
  EXPECT_EQ(dictionary[c.valueKey].type(), c.expected.type()) << c.label;  // 3 travels as 3.0
  // The filled object has to serialize without throwing.
  EXPECT_NO_THROW((void)dictionary.dump());
}

// The date has millisecond precision: 89 ms is written as ".089" in the expected text below.
const Date kDate = sys_days{2021y / March / 4} + 5h + 6min + 7s + 89ms;

INSTANTIATE_TEST_SUITE_P(
    Values, AttributeValueTypingTest,
    ::testing::Values(TypingCase{"literal", "gold", Type::string, "stringValue", "gold"},
                      TypingCase{"empty", std::string(), Type::string, "stringValue", ""},
                      TypingCase{"numeric text", "42", Type::string, "stringValue", "42"},
                      TypingCase{"date", kDate, Type::date, "stringValue", "2021-03-04T05:06:07.089Z"},
                      TypingCase{"date in seconds", sys_seconds{sys_days{2000y / January / 1}}, Type::date,
                                 "stringValue", "2000-01-01T00:00:00.000Z"},
                      TypingCase{"true", true, Type::boolean, "booleanValue", true},
                      TypingCase{"false", false, Type::boolean, "booleanValue", false},
                      TypingCase{"int", 3, Type::number, "numberValue", 3.0},
                      TypingCase{"int8", std::int8_t{-5}, Type::number, "numberValue", -5.0},
                      TypingCase{"uint16", std::uint16_t{65535}, Type::number, "numberValue", 65535.0},
                      TypingCase{"int64 min", std::numeric_limits<std::int64_t>::min(), Type::number,
                                 "numberValue", -9223372036854775808.0},
                      TypingCase{"uint64 max", std::numeric_limits<std::uint64_t>::max(), Type::number,
                                 "numberValue", 18446744073709551616.0},
                      TypingCase{"float", 3.5f, Type::number, "numberValue", 3.5},
                      TypingCase{"double", -0.25, Type::number, "numberValue", -0.25},
                      TypingCase{"long double", 2.5L, Type::number, "numberValue", 2.5},
                      TypingCase{"largest double", std::numeric_limits<double>::max(), Type::number,
                                 "numberValue", std::numeric_limits<double>::max()},
                      TypingCase{"smallest subnormal", std::numeric_limits<double>::denorm_min(),
                                 Type::number, "numberValue", std::numeric_limits<double>::denorm_min()}),
    [](const auto& testInfo) {
      // gtest names may hold only letters, digits and underscores, so "int64 min" becomes
      // "int64_min" and "long double" becomes "long_double".
      std::string name;
      for (char c : std::string(testInfo.param.label))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Every refused value fails with invalidValueType, whatever the reason it cannot be sent.
TEST(AttributeValueTest, RefusesWhatItCannotSend) {
  const char* nullPointer = nullptr;
  // The expected uint64 max in the table above is 18446744073709551616.0, 2^64, because 2^64 - 1
  // has no exact double and rounds to it.
  const std::pair<const char*, Value> refused[] = {
      {"null", Value()},
      {"nullptr", nullptr},
      {"null text pointer", nullPointer},
      {"array", Value::Array{"a", 1}},
      {"empty array", Value::Array{}},
      {"dictionary", Parameters{{"a", 1}}},
      {"object", Value::fromObject(42)},
      {"text object", Value::fromObject(std::string("text"))},
      // JSON has no NaN or infinity: such a number would make its whole request unencodable.
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"float NaN", std::numeric_limits<float>::quiet_NaN()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"-infinity", -std::numeric_limits<double>::infinity()},
      {"long double beyond double", std::numeric_limits<long double>::max()},
  };
  // Each case is labelled, so a failure names the value that was wrongly accepted.
  for (const auto& [label, value] : refused) {
    auto typed = AttributeValue::make(value);
    ASSERT_FALSE(typed.ok()) << label;
    EXPECT_EQ(typed.error(), AttributeDataTypeError::invalidValueType) << label;
  }
}

// The raw names convert both ways with exact, case-sensitive matching.
TEST(AttributeValueTest, DataTypeRawValuesConvertExactly) {
  const std::pair<Type, const char*> cases[] = {
      {Type::string, "String"}, {Type::date, "Date"}, {Type::number, "Number"}, {Type::boolean, "Boolean"}};
  for (const auto& [type, raw] : cases) {
    EXPECT_EQ(rawValue(type), raw);
    EXPECT_EQ(serverAttributeValueTypeFromRawValue(raw), type);
  }
  // Changes of case, surrounding spaces, the empty string and unknown names all give nullopt.
  for (const char* other : {"string", "NUMBER", " Date", "Boolean ", "", "Integer"}) {
    EXPECT_EQ(serverAttributeValueTypeFromRawValue(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace pulsegram
