/*
 * Checks how configure makes the device app signature, an upper-case UUID followed by the app id,
 * and where it keeps it. The signature goes in the test keychain under a service and item named
 * from the app id. It goes in the user defaults only when the keychain write fails, and then a
 * line goes to the remote log. The fixture installs the keychain and the remote-log capture before
 * each test body, and the collector's authenticateUser bodies show which signature went out. A
 * table of keychain states drives the generator directly, without configure.
 */
#include <pulsegram/UserContext.h>

#include "interface/PulsegramInternal.h"
#include "interface/RoadFixture.h"
#include "platform/UserDefaults.h"
#include "support/TestKeychain.h"

namespace pulsegram {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultsKey = "com.br.core.secure.installation.id";
const std::string kRemoteLine = "Could not generate device app signature.";

std::string serviceFor(const std::string& appId) { return "BR-Core-Secure-Keychain-Service-" + appId; }
std::string itemFor(const std::string& appId) { return "com.br.secure.installation.id." + appId; }

// For app id "A" a signature must be 37 characters: 36 of UUID text that isUpperUuid accepts, then
// exactly "A".
bool isSignatureFor(const std::string& signature, const std::string& appId) {
  return signature.size() == 36 + appId.size() && testing::isUpperUuid(signature.substr(0, 36)) &&
         signature.substr(36) == appId;
}

class SignatureTest : public testing::RoadTest {
 protected:
  // Member initializers run after the RoadTest constructor and before the test body, so every
  // configure in these tests reads and writes this keychain.
  std::shared_ptr<testing::TestKeychainStore> keychain = testing::installTestKeychain();
  testing::CapturedRemoteLog remoteLog;
};

TEST_F(SignatureTest, MadeOncePerAppIdAndReadBackByLaterConfigurations) {
  auto pulsegram = Pulsegram::shared();
  auto context = UserContext::shared();
  EXPECT_FALSE(context->deviceAppSignature());

  pulsegram->configure("A");
  auto first = context->deviceAppSignature().value_or("");
  EXPECT_TRUE(isSignatureFor(first, "A")) << first;
  EXPECT_EQ(keychain->items().size(), 1u);
  EXPECT_EQ(keychain->item(serviceFor("A"), itemFor("A")), first);

  pulsegram->configure("A");
  EXPECT_EQ(context->deviceAppSignature(), first);
  // The second configure for the same app id reads the stored item back instead of writing: the
  // write count stays at one.
  EXPECT_EQ(keychain->writeCount(), 1u);

  pulsegram->configure("B");
  auto second = context->deviceAppSignature().value_or("");
  EXPECT_TRUE(isSignatureFor(second, "B")) << second;
  // Each app id gets its own UUID, and making B's signature leaves A's item in place.
  EXPECT_NE(second.substr(0, 36), first.substr(0, 36));
  EXPECT_EQ(keychain->item(serviceFor("A"), itemFor("A")), first);
  EXPECT_EQ(keychain->items().size(), 2u);

  // With keychain writes succeeding, nothing goes to the defaults and nothing is reported
  // remotely.
  EXPECT_FALSE(platform::UserDefaults::standard().value(kDefaultsKey));
  EXPECT_FALSE(remoteLog.contains(kRemoteLine));

  // Every request carries the signature of its moment as "deviceId".
  ASSERT_TRUE(flush(20s));
  for (const auto& body : testing::bodiesOf(collector, "authenticateUser")) {
    EXPECT_TRUE(body.value("deviceId", "") == first || body.value("deviceId", "") == second) << body.dump();
  }
}

TEST_F(SignatureTest, FailingWritesFallBackToTheUserDefaultsAndReportRemotely) {
  keychain->setFailWrites(true);
  Pulsegram::shared()->configure("A");
  auto signature = UserContext::shared()->deviceAppSignature().value_or("");
  EXPECT_TRUE(isSignatureFor(signature, "A")) << signature;
  EXPECT_EQ(platform::UserDefaults::standard().string(kDefaultsKey), signature);
  EXPECT_TRUE(keychain->items().empty());
  auto lines = remoteLog.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The single remote line holds both the server-error text and the signature failure line.
  EXPECT_NE(lines[0].find("Server Error"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(kRemoteLine), std::string::npos) << lines[0];

  // A later configuration (nothing to read, the write failing again) gets the same text back.
  Pulsegram::shared()->configure("A");
  EXPECT_EQ(UserContext::shared()->deviceAppSignature(), signature);
  // Each configuration whose write fails reports again, so two configurations give two remote
  // lines.
  EXPECT_EQ(remoteLog.lines().size(), 2u);
  ASSERT_TRUE(flush(20s));
  for (const auto& body : testing::bodiesOf(collector, "authenticateUser")) {
    EXPECT_EQ(body.value("deviceId", ""), signature);
  }
}

// Each way the keychain and the defaults copy can stand, one row.
struct KeychainRow {
  const char* name;
  bool failReads;
  bool failWrites;
  std::optional<std::string> storedItem;
  std::optional<std::string> defaultsCopy;
  // What the result is: the stored item, the defaults copy, or a new signature.
  enum class Result { item, defaults, fresh } result;
  // Whether the keychain item must end up equal to the result.
  bool keychainWritten;
  // Whether the defaults copy must end up equal to the result; otherwise it must still be as
  // seeded, or absent.
  bool defaultsWritten;
  bool reported;
};

// Lets gtest show a row by its name in failure output instead of its raw bytes.
void PrintTo(const KeychainRow& row, std::ostream* out) { *out << row.name; }

class SignatureSourceTest : public testing::RoadTest, public ::testing::WithParamInterface<KeychainRow> {};

TEST_P(SignatureSourceTest, ComesFromTheRightPlace) {
  const auto& row = GetParam();
  auto keychain = testing::installTestKeychain();
  testing::CapturedRemoteLog remoteLog;
  auto& defaults = platform::UserDefaults::standard();
  if (row.storedItem) {
    // The item is seeded before the fail switches go on, so this write itself succeeds.
    ASSERT_TRUE(keychain->write(serviceFor("app"), itemFor("app"), *row.storedItem).ok());
  }
  if (row.defaultsCopy) defaults.set(*row.defaultsCopy, kDefaultsKey);
  keychain->setFailReads(row.failReads);
  keychain->setFailWrites(row.failWrites);
  // Taken after seeding, so only writes made by the generator count against it.
  const auto writesBefore = keychain->writeCount();

  // Calls the generator directly, so no configure, context or collector takes part in the result.
  auto signature = PulsegramInternal::generateDeviceAppSignature("app");

  switch (row.result) {
    case KeychainRow::Result::item: EXPECT_EQ(signature, row.storedItem); break;
    case KeychainRow::Result::defaults: EXPECT_EQ(signature, row.defaultsCopy); break;
    case KeychainRow::Result::fresh:
      EXPECT_TRUE(isSignatureFor(signature, "app")) << signature;
      EXPECT_NE(signature, row.storedItem.value_or(""));
      EXPECT_NE(signature, row.defaultsCopy.value_or(""));
      break;
  }
  // Rows whose writes fail skip the write-count check; the others must show no new write unless
  // keychainWritten holds.
  if (row.keychainWritten) {
    EXPECT_EQ(keychain->item(serviceFor("app"), itemFor("app")), signature);
  } else if (!row.failWrites) {
    EXPECT_EQ(keychain->writeCount(), writesBefore);
  }
  if (row.defaultsWritten) {
    EXPECT_EQ(defaults.string(kDefaultsKey), signature);
  } else {
    EXPECT_EQ(defaults.string(kDefaultsKey), row.defaultsCopy);
  }
  // The remote line must appear exactly in the rows marked reported, and nothing may be printed
  // locally.
  EXPECT_EQ(remoteLog.contains(kRemoteLine), row.reported);
  EXPECT_TRUE(printed.lines().empty());
}

using R = KeychainRow::Result;
// Traced: ReadFailsDefaultsCopy has an item stored but unreadable, so the defaults copy comes
// back, nothing is written and nothing is reported. WriteFailsDefaultsCopy has no item and a
// failing write, so the defaults copy comes back unchanged and the failure is reported. ItemStored
// returns "ITEMappid" although it is not a well-formed signature.
INSTANTIATE_TEST_SUITE_P(
    Keychain, SignatureSourceTest,
    ::testing::Values(
        KeychainRow{"Clean", false, false, std::nullopt, std::nullopt, R::fresh, true, false, false},
        KeychainRow{"ItemStored", false, false, "ITEMappid", "DEFAULTSappid", R::item, false, false, false},
        KeychainRow{"ReadFailsDefaultsCopy", true, false, "ITEMappid", "DEFAULTSappid", R::defaults, false,
                    false, false},
        KeychainRow{"ReadFailsNoCopy", true, false, std::nullopt, std::nullopt, R::fresh, true, false, false},
        KeychainRow{"WriteFailsNoCopy", false, true, std::nullopt, std::nullopt, R::fresh, false, true, true},
        KeychainRow{"WriteFailsDefaultsCopy", false, true, std::nullopt, "DEFAULTSappid", R::defaults, false,
                    false, true},
        KeychainRow{"BothFailNoCopy", true, true, std::nullopt, std::nullopt, R::fresh, false, true, true}),
    [](const ::testing::TestParamInfo<KeychainRow>& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace pulsegram
