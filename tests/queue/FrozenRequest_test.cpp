/*
 * Tests FrozenRequest, the stored form of a queued request. make builds a record from a task or
 * returns a ClientError, encode writes a "PGR1" archive, and decode reads it back or gives no
 * value. The tests cover round trips, the archive layout, the older single-object form, rejection
 * of parameters that are not objects, replacement of text that is not UTF-8, and a table of
 * damaged archives that must not decode.
 */
#include "dispatch/FrozenRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "queue/QueueFixture.h"

namespace pulsegram::queuetest {
namespace {

// Reports a failure with EXPECT, since a helper that returns a value cannot use ASSERT. It then
// returns null so that the caller's ASSERT_TRUE stops the test.
FrozenRequest::Pointer makeRecord(const QueuedRequest& task) {
  auto made = FrozenRequest::make(task);
  auto* record = std::get_if<FrozenRequest::Pointer>(&made);
  EXPECT_NE(record, nullptr);
  return record ? *record : nullptr;
}

TEST(FrozenRequestTest, EmptyParametersAreStoredAsAnEmptyObjectAndComeBackEmpty) {
  TestTask task(Json::object());
  auto record = makeRecord(task);
  ASSERT_TRUE(record);
  // The body stored is the compact JSON text of the parameters.
  EXPECT_EQ(record->rawParamsJSON(), "{}");
  auto decoded = FrozenRequest::decode(record->encode());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE((*decoded)->params().is_object());
  EXPECT_TRUE((*decoded)->params().empty());
}

// Two records made from identical parameters have the same body. Each still gets its own
// idempotencyId, and equality compares that too.
TEST(FrozenRequestTest, RecordsOfIdenticalParametersDifferByIdentity) {
  Json params = {{"event", "open"}, {"count", 1}};
  auto first = makeRecord(TestTask(params));
  auto second = makeRecord(TestTask(params));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->rawParamsJSON(), second->rawParamsJSON());
  EXPECT_NE(first->idempotencyId(), second->idempotencyId());
  EXPECT_FALSE(*first == *second);
}

TEST(FrozenRequestTest, DecodedCopyEqualsTheRecordAndHashesAlike) {
  // The value has microsecond precision, matching the integer "$date" count that the older-form
  // test reads back as microseconds.
  auto at = platform::TimePoint{std::chrono::microseconds{1'600'000'000'123'456}};
  TestTask task({{"name", "purchase"}, {"value", 9.5}}, at, ServerEndpoint::logUserAttributes);
  auto record = makeRecord(task);
  ASSERT_TRUE(record);
  auto decoded = FrozenRequest::decode(record->encode());
  ASSERT_TRUE(decoded);
  const auto& copy = **decoded;
  EXPECT_TRUE(copy == *record);
  EXPECT_EQ(copy.hash(), record->hash());
  EXPECT_EQ(copy.api(), ServerEndpoint::logUserAttributes);
  EXPECT_EQ(copy.idempotencyId(), task.idempotencyId());
  EXPECT_EQ(copy.loggedAtTime(), at);
  EXPECT_EQ(copy.params(), task.params());
}

// The archive: "PGR1", the header's length (4 bytes, little-endian), a JSON header, the body.
struct SplitArchive {
  // The header as parsed JSON; the body as the raw text that follows it.
  Json header;
  std::string body;
};

// Bytes 0 to 3 hold the magic text, bytes 4 to 7 the header length with the least significant byte
// first, the header comes next and the body takes the rest. For example, length bytes 0x2A 0 0 0
// give 42, so the header spans archive[8, 50) and the body starts at 50.
SplitArchive split(const std::string& archive) {
  EXPECT_EQ(archive.substr(0, 4), "PGR1");
  std::uint32_t length = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended before the
  // shift.
  for (int i = 0; i < 4; ++i)
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(archive[4 + i])) << (8 * i);
  return {Json::parse(archive.substr(8, length)), archive.substr(8 + length)};
}

TEST(FrozenRequestTest, ArchiveHoldsTheFourPartsWithTheBodyAsItIs) {
  auto record = makeRecord(TestTask(Json{{"k", "v"}}));
  ASSERT_TRUE(record);
  auto archive = split(record->encode());
  std::vector<std::string> keys;
  for (const auto& [key, value] : archive.header.items()) keys.push_back(key);
  // nlohmann::json keeps object keys sorted, so this order is alphabetical and not the order in
  // which they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"api", "idempotencyId", "loggedAtTime", "parmsChecksum"}));
  // The body is stored exactly as the parameter text, with no re-encoding.
  EXPECT_EQ(archive.body, R"({"k":"v"})");
  EXPECT_EQ(archive.header["api"], "logEvents");
  EXPECT_EQ(archive.header["idempotencyId"], record->idempotencyId());
  // The time is held as an integer under the "$date" key.
  EXPECT_TRUE(archive.header["loggedAtTime"]["$date"].is_number_integer());
}

// Stores written by earlier versions hold one JSON object with the four keys.
TEST(FrozenRequestTest, ArchivesOfEarlierVersionsStillDecode) {
  // The older form is one JSON object with the parameters as text under "parms". decode must
  // accept it, and encode must write the current form afterwards.
  Json archive = {{"parms", R"({"seq":7})"},
                  {"loggedAtTime", {{"$date", 1'600'000'000'123'456}}},
                  {"api", "logUserAttributes"},
                  {"idempotencyId", "9A1F4E6C-2B1D-4C57-9E0B-5D6A7F8E9C01"}};
  auto decoded = FrozenRequest::decode(archive.dump());
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)->rawParamsJSON(), R"({"seq":7})");
  EXPECT_EQ((*decoded)->api(), ServerEndpoint::logUserAttributes);
  EXPECT_EQ((*decoded)->idempotencyId(), "9A1F4E6C-2B1D-4C57-9E0B-5D6A7F8E9C01");
  // The "$date" integer is read as microseconds since the epoch.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::microseconds>((*decoded)->loggedAtTime().time_since_epoch())
          .count(),
      1'600'000'000'123'456);
  // Written again, it takes today's form.
  EXPECT_EQ(split((*decoded)->encode()).body, R"({"seq":7})");
}

// The values include 2^64 - 1, which must stay an unsigned number, a negative integer, escapes,
// non-ASCII text and empty containers. All must come back equal and with the same raw text.
TEST(FrozenRequestTest, JsonValuesComeBackAsTheTextHoldsThem) {
  Json params = {
      {"int", -42},
      {"big", 18446744073709551615ULL},
      {"double", 0.1},
      {"true", true},
      {"false", false},
      {"null", nullptr},
      {"text", "caf\u00e9 \u2603 \"quoted\"\n"},
      {"array", {1, "two", 3.5, Json::array()}},
      {"nested", {{"a", {{"b", {{"c", Json::object()}}}}}}},
  };
  auto record = makeRecord(TestTask(params));
  ASSERT_TRUE(record);
  auto decoded = FrozenRequest::decode(record->encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)->params(), params);
  EXPECT_EQ((*decoded)->params()["int"].get<long>(), -42);
  // A value above the int64 range must not turn into a double or a signed number.
  EXPECT_TRUE((*decoded)->params()["big"].is_number_unsigned());
  EXPECT_EQ((*decoded)->rawParamsJSON(), record->rawParamsJSON());
}

// Null parameters are stored as {} and read back as an empty object, so the record still decodes.
TEST(FrozenRequestTest, NullParametersCountAsAnEmptyDictionary) {
  auto record = makeRecord(TestTask(Json()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rawParamsJSON(), "{}");
  EXPECT_EQ(record->params(), Json::object());
  EXPECT_TRUE(FrozenRequest::decode(record->encode()).has_value());
}

struct UnwritableParameters {
  const char* name;
  Json params;
};

// gtest uses this overload to print a parameter by its name in failure messages.
void PrintTo(const UnwritableParameters& value, std::ostream* stream) { *stream << value.name; }

class UnwritableParametersTest : public ::testing::TestWithParam<UnwritableParameters> {};

// Not a dictionary, and so could never be decoded.
TEST_P(UnwritableParametersTest, FailTheRecordWithARemoteLine) {
  // Captures remote log lines for the duration of the test.
  testing::CapturedRemoteLog remote;
  auto made = FrozenRequest::make(TestTask(GetParam().params));
  ASSERT_TRUE(std::holds_alternative<ClientError>(made));
  // make rejects parameters that are not objects and returns this error.
  EXPECT_EQ(std::get<ClientError>(made), ClientError::clientNotInitialized);
  // The remote log line keeps its released wording (dashboards search for it).
  EXPECT_TRUE(
      testing::waitUntil([&] { return remote.contains("Error while encoding SQS task with data: "); }));
}

// The last argument names each instantiated test after the name field of its parameter.
INSTANTIATE_TEST_SUITE_P(Parameters, UnwritableParametersTest,
                         ::testing::Values(UnwritableParameters{"Array", Json::array({1, 2})},
                                           UnwritableParameters{"Text", Json("text")},
                                           UnwritableParameters{"Number", Json(3)},
                                           UnwritableParameters{"Boolean", Json(true)}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct InvalidText {
  const char* name;
  Json params;
  const char* expected;  // the body text
};

void PrintTo(const InvalidText& value, std::ostream* stream) { *stream << value.name; }

class InvalidTextTest : public ::testing::TestWithParam<InvalidText> {};

// Text that isn't UTF-8 can't be written as JSON: the record is made with replacement
// characters instead of losing the request, and says so remotely.
TEST_P(InvalidTextTest, IsReplacedRatherThanLosingTheRecord) {
  // Each invalid byte sequence, whether in a value, a key or a nested array, is replaced as the
  // expected text shows. The record is still made and still decodes, and a remote line reports the
  // replacement.
  testing::CapturedRemoteLog remote;
  auto made = FrozenRequest::make(TestTask(GetParam().params));
  ASSERT_TRUE(std::holds_alternative<FrozenRequest::Pointer>(made));
  const auto& record = std::get<FrozenRequest::Pointer>(made);
  // The expected body is compared byte for byte.
  EXPECT_EQ(record->rawParamsJSON(), GetParam().expected);
  EXPECT_TRUE(FrozenRequest::decode(record->encode()).has_value());
  EXPECT_TRUE(testing::waitUntil([&] { return remote.contains("Replaced text that is not UTF-8"); }));
}

// Each case gives its parameters together with the exact body text that make must store.
INSTANTIATE_TEST_SUITE_P(
    Parameters, InvalidTextTest,
    ::testing::Values(InvalidText{"Value", Json{{"bad", std::string("\xff\xfe")}},
                                  "{\"bad\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
                      InvalidText{"Key", Json{{std::string("k\xc3\x28"), 1}}, "{\"k\xef\xbf\xbd(\":1}"},
                      InvalidText{"Nested", Json{{"a", {{"b", Json::array({std::string("\xed\xa0\x80")})}}}},
                                  "{\"a\":{\"b\":[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"]}}"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// An archive that decode must refuse, with a name for printing.
struct DamagedArchive {
  const char* name;
  std::string archive;
};

void PrintTo(const DamagedArchive& value, std::ostream* stream) { *stream << value.name; }

// Builds an archive in the older single-object form with one key changed. A discarded value
// (kMissing) removes the key instead of setting it.
std::string withKey(const char* key, Json value) {
  Json archive = {{"parms", R"({"a":1})"},
                  {"loggedAtTime", {{"$date", 1'600'000'000'000'000}}},
                  {"api", "logEvents"},
                  {"idempotencyId", "9A1F4E6C-2B1D-4C57-9E0B-5D6A7F8E9C01"}};
  // A discarded value is only a marker here and is never written into the archive.
  if (value.is_discarded()) {
    archive.erase(key);
  } else {
    archive[key] = std::move(value);
  }
  return archive.dump();
}

// Marks a key to be removed by withKey.
const Json kMissing = Json(Json::value_t::discarded);

// An archive as this version writes it.
std::string goodArchive() {
  // Valid parameters, so make gives a record here and std::get cannot throw.
  auto made = FrozenRequest::make(TestTask(Json{{"a", 1}, {"b", "text"}}));
  return std::get<FrozenRequest::Pointer>(made)->encode();
}

class DamagedArchiveTest : public ::testing::TestWithParam<DamagedArchive> {};

// Every archive in the table must fail to decode.
TEST_P(DamagedArchiveTest, DoesNotDecode) {
  EXPECT_FALSE(FrozenRequest::decode(GetParam().archive).has_value());
}

// The table covers empty and non-JSON text, each missing or wrongly typed key, an unknown api,
// damaged current-form archives and "$date" values that cannot be held as a time.
INSTANTIATE_TEST_SUITE_P(
    Archives, DamagedArchiveTest,
    ::testing::Values(
        DamagedArchive{"Empty", ""}, DamagedArchive{"NotJson", "not an archive"},
        DamagedArchive{"Truncated", withKey("api", "logEvents").substr(0, 40)},
        DamagedArchive{"TopLevelArray", "[]"}, DamagedArchive{"TopLevelString", "\"parms\""},
        DamagedArchive{"NoParms", withKey("parms", kMissing)},
        DamagedArchive{"ParamsInsteadOfParms",
                       [] {
                         // The parameters sit under "params", not "parms", so the key decode
                         // requires is missing.
                         auto archive = Json::parse(withKey("parms", kMissing));
                         archive["params"] = R"({"a":1})";
                         return archive.dump();
                       }()},
        DamagedArchive{"NoApi", withKey("api", kMissing)},
        DamagedArchive{"NoIdempotencyId", withKey("idempotencyId", kMissing)},
        DamagedArchive{"NoLoggedAtTime", withKey("loggedAtTime", kMissing)},
        DamagedArchive{"UnknownApi", withKey("api", "logEverything")},
        DamagedArchive{"BodyChanged",
                       [] {
                         auto archive = goodArchive();
                         // Flips the lowest bit of a byte inside the body, three bytes from the
                         // end, so the body no longer matches the header's checksum.
                         archive[archive.size() - 3] ^= 1;
                         return archive;
                       }()},
        DamagedArchive{"BodyCut", goodArchive().substr(0, goodArchive().size() - 1)},
        DamagedArchive{"HeaderCut", goodArchive().substr(0, 20)}, DamagedArchive{"MagicOnly", "PGR1"},
        DamagedArchive{"HeaderLongerThanTheArchive",
                       [] {
                         auto archive = goodArchive();
                         // Byte 7 is the most significant byte of the little-endian length, so
                         // setting it to 0x7f makes the header length at least 0x7f000000, far
                         // longer than the archive.
                         archive[7] = '\x7f';
                         return archive;
                       }()},
        DamagedArchive{"ApiInOtherCase", withKey("api", "LogEvents")},
        DamagedArchive{"ApiNumber", withKey("api", 2)},
        DamagedArchive{"IdempotencyIdNumber", withKey("idempotencyId", 7)},
        DamagedArchive{"ParmsObjectNotText", withKey("parms", {{"a", 1}})},
        DamagedArchive{"ParmsNotJson", withKey("parms", "{a:1}")},
        DamagedArchive{"ParmsArray", withKey("parms", "[1,2]")},
        DamagedArchive{"ParmsScalar", withKey("parms", "42")},
        DamagedArchive{"ParmsNull", withKey("parms", nullptr)},
        DamagedArchive{"DateAsText", withKey("loggedAtTime", "2020-09-13T12:26:40Z")},
        DamagedArchive{"DateWithoutMarker", withKey("loggedAtTime", {{"seconds", 1}})},
        DamagedArchive{"DateFraction", withKey("loggedAtTime", {{"$date", 1.5}})},
        DamagedArchive{"DateBeyondTheClock", withKey("loggedAtTime", {{"$date", INT64_MAX}})},
        DamagedArchive{"DateBeforeTheClock", withKey("loggedAtTime", {{"$date", INT64_MIN}})},
        DamagedArchive{"DateUnsignedOverflow", withKey("loggedAtTime", {{"$date", UINT64_MAX}})},
        DamagedArchive{"DeeplyNestedParms",
                       withKey("parms", std::string(100'000, '[') + std::string(100'000, ']'))}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace pulsegram::queuetest
