// Reading the C interface's arguments: what counts as absent, as malformed, and the limits that
// keep a host's bad list (a cycle, a runaway depth) from costing more than a refusal.

#include "interface/CArguments.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace pulsegram::cinterface {
namespace {

using namespace std::chrono;

// One pointer-and-length pair for readText and what it must yield: valid false means malformed,
// present false means absent, and bytes holds the text that was read.
struct TextCase {
  const char* label;
  const char* data;
  std::size_t length;
  bool valid;
  bool present;
  std::string_view bytes;
};

TEST(CArguments, TextsAreAbsentMalformedOrTheirBytes) {
  static const char buffer[] = "slice\0after";
  // One past PTRDIFF_MAX is a length no object can have, so it is refused even when the pointer is
  // a real buffer.
  const std::size_t beyond = static_cast<std::size_t>(PTRDIFF_MAX) + 1;
  // NULL counts as absent only with length 0 or PULSEGRAM_NUL_TERMINATED, and any other length
  // makes it malformed. A -2 cast to size_t lands far above PTRDIFF_MAX. NUL_TERMINATED stops at
  // the first NUL and yields "slice", while an explicit length of 7 reads through the NUL.
  const std::vector<TextCase> cases = {
      {"NULL without a length is absent", nullptr, 0, true, false, {}},
      {"NULL up to its NUL is absent", nullptr, PULSEGRAM_NUL_TERMINATED, true, false, {}},
      {"NULL with a length is malformed", nullptr, 3, false, false, {}},
      {"NULL with a length beyond any buffer is malformed", nullptr, beyond, false, false, {}},
      {"a length beyond any buffer is malformed", buffer, beyond, false, false, {}},
      {"a negative count cast to size_t is malformed",
       buffer,
       static_cast<std::size_t>(-2),
       false,
       false,
       {}},
      {"up to the first NUL", buffer, PULSEGRAM_NUL_TERMINATED, true, true, "slice"},
      {"a slice without a terminator", buffer, 3, true, true, "sli"},
      {"an explicit length keeps a NUL inside", buffer, 7, true, true, std::string_view("slice\0a", 7)},
      {"an empty text is present", "", 0, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto text = readText(c.data, c.length);
    EXPECT_EQ(text.valid, c.valid);
    EXPECT_EQ(text.present, c.present);
    EXPECT_EQ(text.bytes, c.bytes);
    // required() yields a value only for a text that is both present and well formed, so it
    // refuses both absent and malformed texts.
    EXPECT_EQ(text.required().has_value(), c.valid && c.present);
  }
}

// A list of `depth` dictionaries, each holding the next, the innermost holding one integer.
class NestedList {
 public:
  // The levels are built from the innermost outward, so each "next" points at a level that is
  // already filled in. The vector is sized once and never grows, which keeps those pointers valid.
  explicit NestedList(int depth) : levels_(static_cast<std::size_t>(depth)) {
    for (int i = depth - 1; i >= 0; --i) {
      auto& level = levels_[static_cast<std::size_t>(i)];
      level = i == depth - 1 ? pulsegram_parameter_of("leaf", pulsegram_integer_value(7))
                             : pulsegram_parameter_of("next", pulsegram_dictionary_value(&levels_[i + 1], 1));
    }
  }
  // This is the outermost entry; reading it with a count of 1 walks through every level.
  const pulsegram_parameter* entries() const { return levels_.data(); }

 private:
  std::vector<pulsegram_parameter> levels_;
};

TEST(CArguments, NestingIsBoundedInDepthAndInEntries) {
  // Depth: the list's own entries are at depth 1.
  EXPECT_TRUE(
      readParameters(NestedList(PULSEGRAM_MAX_DICTIONARY_DEPTH).entries(), 1, Admit::scalarsAndNesting)
          .valid);
  // Because the list's own entries sit at depth 1, a NestedList of the maximum depth just fits and
  // one more level is refused.
  EXPECT_FALSE(
      readParameters(NestedList(PULSEGRAM_MAX_DICTIONARY_DEPTH + 1).entries(), 1, Admit::scalarsAndNesting)
          .valid);

  // Entries of the whole list, nested ones included.
  std::vector<pulsegram_parameter> many(PULSEGRAM_MAX_DICTIONARY_ENTRIES - 1,
                                        pulsegram_parameter_of("n", pulsegram_integer_value(1)));
  // The holder plus MAX-1 inner entries makes exactly MAX entries in the whole tree; one more
  // inner entry is refused.
  pulsegram_parameter holder =
      pulsegram_parameter_of("all", pulsegram_dictionary_value(many.data(), many.size()));
  EXPECT_TRUE(readParameters(&holder, 1, Admit::scalarsAndNesting).valid);
  // push_back may reallocate the vector, so the holder is rebuilt from the new data pointer before
  // it is read again.
  many.push_back(many.back());
  holder = pulsegram_parameter_of("all", pulsegram_dictionary_value(many.data(), many.size()));
  EXPECT_FALSE(readParameters(&holder, 1, Admit::scalarsAndNesting).valid);

  // A dictionary holding itself, twice over: refused, and quickly (each round spends entries).
  pulsegram_parameter cycle[2];
  // Each entry points at the two-entry array that holds both, so the nesting never reaches a leaf.
  cycle[0] = pulsegram_parameter_of("a", pulsegram_dictionary_value(cycle, 2));
  cycle[1] = pulsegram_parameter_of("b", pulsegram_dictionary_value(cycle, 2));
  EXPECT_FALSE(readParameters(cycle, 2, Admit::scalarsAndNesting).valid);
}

TEST(CArguments, ListsAreAbsentEmptyOrRead) {
  // A null pointer with count 0 is valid and absent, a real pointer with count 0 is an empty list
  // that is present, and a null pointer with count 1 is malformed.
  const auto absent = readParameters(nullptr, 0, Admit::scalars);
  EXPECT_TRUE(absent.valid);
  EXPECT_FALSE(absent.parameters.has_value());

  pulsegram_parameter one = pulsegram_parameter_of("k", pulsegram_boolean_value(7));
  const auto empty = readParameters(&one, 0, Admit::scalars);
  ASSERT_TRUE(empty.valid && empty.parameters);
  EXPECT_TRUE(empty.parameters->empty());

  EXPECT_FALSE(readParameters(nullptr, 1, Admit::scalars).valid);

  const auto read = readParameters(&one, 1, Admit::scalars);
  ASSERT_TRUE(read.valid && read.parameters && read.parameters->size() == 1);
  EXPECT_EQ((*read.parameters)[0].first, "k");
  EXPECT_EQ((*read.parameters)[0].second.boolean(), true);  // any non-zero int is true

  // Events take no dictionaries; notifications do.
  pulsegram_parameter nested = pulsegram_parameter_of("d", pulsegram_dictionary_value(&one, 1));
  // Admit::scalars refuses a dictionary value, while Admit::scalarsAndNesting accepts it.
  EXPECT_FALSE(readParameters(&nested, 1, Admit::scalars).valid);
  EXPECT_TRUE(readParameters(&nested, 1, Admit::scalarsAndNesting).valid);
}

struct ValueCase {
  const char* label;
  pulsegram_value value;
  std::optional<Value::Kind> kind;  // nullopt: malformed
};

// Overwrites the type tag so the test can build values whose tag lies outside the known types.
pulsegram_value withType(pulsegram_value value, std::int32_t type) {
  value.type = type;
  return value;
}

TEST(CArguments, ValuesAreReadByTheirTypeOrRefused) {
  // Each known tag reads as its kind. Tag 0, a negative tag and a tag past
  // PULSEGRAM_VALUE_DICTIONARY are refused. A text value whose text is absent is refused here,
  // even though readText alone treats absence as valid.
  const std::vector<ValueCase> cases = {
      {"text", pulsegram_text_value("t", 1), Value::Kind::text},
      {"integer", pulsegram_integer_value(std::numeric_limits<std::int64_t>::min()), Value::Kind::integer},
      {"double", pulsegram_double_value(0.25), Value::Kind::floatingPoint},
      {"boolean", pulsegram_boolean_value(0), Value::Kind::boolean},
      {"date", pulsegram_date_value(0), Value::Kind::date},
      {"type 0 (a zeroed value)", withType(pulsegram_integer_value(1), 0), std::nullopt},
      {"a negative type", withType(pulsegram_integer_value(1), -3), std::nullopt},
      {"a type after the last", withType(pulsegram_integer_value(1), PULSEGRAM_VALUE_DICTIONARY + 1),
       std::nullopt},
      {"a malformed text", pulsegram_text_value(nullptr, 1), std::nullopt},
      {"an absent text", pulsegram_text_value(nullptr, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto value = readValue(&c.value, Admit::scalars);
    ASSERT_EQ(value.has_value(), c.kind.has_value());
    if (value) {
      EXPECT_EQ(value->kind(), *c.kind);
    }
  }
  // A null value pointer reads as no value at all.
  EXPECT_FALSE(readValue(nullptr, Admit::scalars).has_value());
}

TEST(CArguments, DatesAreMillisecondsSince1970WithinYears1To9999) {
  struct DateCase {
    std::int64_t milliseconds;
    std::optional<Value::Timestamp> date;  // nullopt: a date out of range
  };
  // The accepted range runs from firstMs, the first millisecond of year 1, up to but not including
  // endMs, the first millisecond of year 10000.
  const sys_days first{year{1} / January / 1};
  const sys_days end{year{10000} / January / 1};
  const std::int64_t firstMs = duration_cast<milliseconds>(first.time_since_epoch()).count();
  const std::int64_t endMs = duration_cast<milliseconds>(end.time_since_epoch()).count();
  const std::vector<DateCase> cases = {
      {1643632215250, Value::Timestamp(milliseconds(1643632215250))},
      {-1, Value::Timestamp(milliseconds(-1))},  // before 1970, exact
      {firstMs, Value::Timestamp(first)},
      {firstMs - 1, std::nullopt},
      {endMs - 1, Value::Timestamp(milliseconds(endMs - 1))},
      {endMs, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},  // no overflow on the way
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.milliseconds);
    const auto input = pulsegram_date_value(c.milliseconds);
    const auto value = readValue(&input, Admit::scalars);
    // An out-of-range date is not refused: it still reads as a date kind, but date() is empty.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->kind(), Value::Kind::date);
    EXPECT_EQ(value->date(), c.date);
  }
}

TEST(CArguments, BundleInfoKeepsEachValueExactly) {
  const std::int64_t large = std::numeric_limits<std::int64_t>::max();  // no double holds it
  pulsegram_parameter entries[] = {
      pulsegram_parameter_of("CFBundleIdentifier", pulsegram_text_value("io.x", PULSEGRAM_NUL_TERMINATED)),
      pulsegram_parameter_of("CFBundleVersion", pulsegram_integer_value(large)),
      pulsegram_parameter_of("Ratio", pulsegram_double_value(0.5)),
      pulsegram_parameter_of("Beta", pulsegram_boolean_value(2)),
      pulsegram_parameter_of("CFBundleVersion", pulsegram_integer_value(1)),  // repeated: the first counts
  };
  // Each value keeps its own type: the integer stays exactly the int64 maximum and boolean 2
  // becomes true. A repeated key keeps its first value, so five entries yield four.
  const auto info = readBundleInfo(entries, 5);
  ASSERT_TRUE(info.has_value());
  const host::BundleInfo expected{{"CFBundleIdentifier", std::string("io.x")},
                                  {"CFBundleVersion", large},
                                  {"Ratio", 0.5},
                                  {"Beta", true}};
  EXPECT_EQ(*info, expected);

  pulsegram_parameter date = pulsegram_parameter_of("When", pulsegram_date_value(0));
  // Bundle info takes no date values. A null pointer with count 1 is malformed, while a null
  // pointer with count 0 is an empty info that is still valid.
  EXPECT_FALSE(readBundleInfo(&date, 1).has_value());
  EXPECT_FALSE(readBundleInfo(nullptr, 1).has_value());
  EXPECT_TRUE(readBundleInfo(nullptr, 0).has_value());
}

// The header's constants are what C hosts compile in: each must reach the server under its name.
TEST(CArguments, WellKnownAttributesAreSentUnderTheirNames) {
  // Each C constant must map through readUserAttribute to an attribute whose rawValue is the name
  // the server receives.
  const std::vector<std::pair<std::int32_t, std::string_view>> known = {
      {PULSEGRAM_USER_ATTRIBUTE_USER_ID, "User Id"},
      {PULSEGRAM_USER_ATTRIBUTE_NAME, "Name"},
      {PULSEGRAM_USER_ATTRIBUTE_EMAIL_ID, "Email Id"},
      {PULSEGRAM_USER_ATTRIBUTE_MOBILE_NUMBER, "Mobile Number"},
      {PULSEGRAM_USER_ATTRIBUTE_DATE_OF_BIRTH, "Date Of Birth"},
      {PULSEGRAM_USER_ATTRIBUTE_GENDER, "Gender"},
      {PULSEGRAM_USER_ATTRIBUTE_COUNTRY, "Country"},
      {PULSEGRAM_USER_ATTRIBUTE_LANGUAGE, "Language"},
  };
  for (const auto& [attribute, name] : known) {
    const auto read = readUserAttribute(attribute);
    ASSERT_TRUE(read.has_value()) << attribute;
    EXPECT_EQ(rawValue(*read), name);
  }
  // Zero, a negative number, and one past the last constant map to no attribute.
  for (std::int32_t unknown : {0, -1, PULSEGRAM_USER_ATTRIBUTE_LANGUAGE + 1}) {
    EXPECT_FALSE(readUserAttribute(unknown).has_value()) << unknown;
  }
}

}  // namespace
}  // namespace pulsegram::cinterface
