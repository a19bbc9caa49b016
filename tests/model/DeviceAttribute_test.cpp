/*
 * Checks the device and app attributes that DeviceAttributes gathers into a name-to-text
 * dictionary. The fixture points the platform Device at a temporary file-system root holding
 * machine-id, os-release and firmware files. It also overrides the host name, sets a de_CH locale
 * and installs bundle info, so kEverything is the full expected dictionary. Each case in the
 * table-driven test changes one source and lists only how the dictionary should differ. The names
 * test pins the thirteen keys, their order and their exact spelling.
 */
#include "model/DeviceAttribute.h"

#include <gtest/gtest.h>
#include <pulsegram/Host.h>

#include <fstream>
#include <functional>

#include "platform/Bundle.h"
#include "platform/Device.h"
#include "platform/Locale.h"
#include "support/TestSupport.h"

namespace pulsegram {
namespace {

using Dictionary = std::map<std::string, std::string>;
using platform::Device;

constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

// A device whose every fact is known: its system files under a temporary root, its host name,
// its locale and the host's bundle info.
class DeviceAttributeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overrides are cleared first, so a fact overridden by an earlier case, such as a nulled
    // device name, does not carry into this one.
    device().resetOverrides();
    device().setFileSystemRoot(root_.path());
    device().setOverride(Device::Fact::name, "build-box");
    // Each file ends in a newline that the expected values lack, so the reader must strip it:
    // "Framework" followed by a newline is expected as Make "Framework".
    writeSystemFile("etc/machine-id", std::string(kMachineId) + "\n");
    writeSystemFile("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    writeSystemFile("sys/class/dmi/id/sys_vendor", "Framework\n");
    writeSystemFile("sys/class/dmi/id/product_name", "Laptop 13\n");
    platform::setCurrentLocaleIdentifier("de_CH");
    host::setBundleInfo({{"CFBundleIdentifier", "com.acme.notes"},
                         {"CFBundleDisplayName", "Notes"},
                         {"CFBundleName", "notes-bin"},
                         {"CFBundleVersion", "812"},
                         {"CFBundleShortVersionString", "3.1.0"}});
  }
  void TearDown() override {
    device().resetOverrides();
    device().setFileSystemRoot({});
    platform::setCurrentLocaleIdentifier("");
    host::setBundleInfo({{"CFBundleName", platform::executableName()}});
  }

  static Device& device() { return Device::current(); }

 public:
  void writeSystemFile(const std::string& relative, const std::string& contents) {
    auto path = root_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    // Binary mode writes the contents byte for byte, so the newline stays a single byte on every
    // platform.
    std::ofstream(path, std::ios::binary) << contents;
  }
  void removeSystemFile(const std::string& relative) { std::filesystem::remove(root_.path() / relative); }

  testing::TemporaryDirectory root_;
};

// With bundle identifier com.acme.notes, the vendor passed to vendorIdentifier is com.acme.
// Language, currency and region all come from the de_CH locale, and App Name takes the display
// name Notes over the bundle name notes-bin.
const Dictionary kEverything{
    {"Device ID", platform::vendorIdentifier(kMachineId, "com.acme")},
    {"Device Name", "build-box"},
    {"Make", "Framework"},
    {"Model", "Laptop 13"},
    {"OS", "Debian GNU/Linux"},
    {"OS Version", "12"},
    {"System Language", "de"},
    {"System Currency", "CHF"},
    {"System Region", "CH"},
    {"App Name", "Notes"},
    {"App Bundle Identifier", "com.acme.notes"},
    {"App Build", "812"},
    {"App Version", "3.1.0"},
};

// How the dictionary differs from `kEverything`: a value replaces one, nullopt leaves it out.
using Changes = std::map<std::string, std::optional<std::string>>;

struct SourceCase {
  const char* name;
  std::function<void(DeviceAttributeTest&)> arrange;
  Changes changes;
};

TEST_F(DeviceAttributeTest, EachAttributeComesFromItsSourceAndIsLeftOutWhenAbsent) {
  const std::vector<SourceCase> cases = {
      {"every source present", [](DeviceAttributeTest&) {}, {}},
      {"no machine id, so no vendor identifier",
       [](DeviceAttributeTest& test) { test.removeSystemFile("etc/machine-id"); },
       {{"Device ID", std::nullopt}}},
      {"no firmware vendor",
       [](DeviceAttributeTest& test) { test.removeSystemFile("sys/class/dmi/id/sys_vendor"); },
       {{"Make", std::nullopt}}},
      {"no bundle info",
       [](DeviceAttributeTest&) { host::setBundleInfo({}); },
       {{"App Name", std::nullopt},
        {"App Bundle Identifier", std::nullopt},
        {"App Build", std::nullopt},
        {"App Version", std::nullopt},
        // The vendor falls back to the executable's name.
        {"Device ID", platform::vendorIdentifier(kMachineId, platform::executableName())}}},
      {"only the bundle name",
       [](DeviceAttributeTest&) {
         // With no display name, App Name falls back to CFBundleName, and build and version are
         // left out rather than set empty.
         host::setBundleInfo({{"CFBundleIdentifier", "com.acme.notes"}, {"CFBundleName", "notes-bin"}});
       },
       {{"App Name", "notes-bin"}, {"App Build", std::nullopt}, {"App Version", std::nullopt}}},
      {"numbers and booleans where text is expected",
       [](DeviceAttributeTest&) {
         // Non-text values count as missing, not converted. The boolean display name is passed
         // over for the bundle name, and the integer build and decimal version are left out.
         host::setBundleInfo({{"CFBundleIdentifier", "com.acme.notes"},
                              {"CFBundleDisplayName", true},
                              {"CFBundleName", "notes-bin"},
                              {"CFBundleVersion", std::int64_t{812}},
                              {"CFBundleShortVersionString", 3.1}});
       },
       {{"App Name", "notes-bin"}, {"App Build", std::nullopt}, {"App Version", std::nullopt}}},
      {"neither name is text",
       [](DeviceAttributeTest&) {
         // When neither name is text, only App Name is omitted; build and version still read
         // because they are text.
         host::setBundleInfo({{"CFBundleIdentifier", "com.acme.notes"},
                              {"CFBundleDisplayName", std::int64_t{1}},
                              {"CFBundleName", false},
                              {"CFBundleVersion", "812"},
                              {"CFBundleShortVersionString", "3.1.0"}});
       },
       {{"App Name", std::nullopt}}},
      {"a locale without a region",
       [](DeviceAttributeTest&) { platform::setCurrentLocaleIdentifier("fr"); },
       {{"System Language", "fr"}, {"System Region", std::nullopt}, {"System Currency", std::nullopt}}},
      {"facts the host overrode",
       [](DeviceAttributeTest&) {
         // A host override wins over the file's VERSION_ID, and overriding the name with nullopt
         // leaves Device Name out of the dictionary.
         device().setOverride(Device::Fact::systemVersion, "13");
         device().setOverride(Device::Fact::name, std::nullopt);
       },
       {{"OS Version", "13"}, {"Device Name", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case, rewriting removed files and restoring overrides, locale and
    // bundle info, so no case depends on the ones before it. TearDown runs only once, after the
    // loop.
    SetUp();
    c.arrange(*this);
    auto expected = kEverything;
    for (const auto& [key, value] : c.changes) {
      if (value) {
        expected[key] = *value;
      } else {
        expected.erase(key);
      }
    }
    const auto dictionary = DeviceAttributes::infoDictionary();
    EXPECT_EQ(dictionary, expected);
    // Unchanged facts give an equal dictionary, which the change check relies on.
    EXPECT_EQ(DeviceAttributes::infoDictionary(), dictionary);
    // Each single-attribute lookup must agree with the dictionary: the same text when the key is
    // present, nullopt when it was left out.
    for (auto attribute : DeviceAttributes::allCases) {
      auto entry = dictionary.find(std::string(rawValue(attribute)));
      EXPECT_EQ(DeviceAttributes::value(attribute),
                entry == dictionary.end() ? std::nullopt : std::optional(entry->second))
          << rawValue(attribute);
    }
  }
}

TEST(DeviceAttributeNames, AreExactInOrderAndConvertBackOnlyWhenExact) {
  const std::vector<std::string_view> names = {"Device ID",
                                               "Device Name",
                                               "Make",
                                               "Model",
                                               "OS",
                                               "OS Version",
                                               "System Language",
                                               "System Currency",
                                               "System Region",
                                               "App Name",
                                               "App Bundle Identifier",
                                               "App Build",
                                               "App Version"};
  ASSERT_EQ(DeviceAttributes::allCases.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rawValue(DeviceAttributes::allCases[i]), names[i]);
    EXPECT_EQ(deviceAttributeFromRawValue(names[i]), DeviceAttributes::allCases[i]);
  }
  // Lookup is exact: a change of case, a trailing space, the empty string and a missing space all
  // give nullopt.
  for (const char* near : {"device id", "Device Id", "Device ID ", "", "OSVersion"}) {
    EXPECT_EQ(deviceAttributeFromRawValue(near), std::nullopt) << near;
  }
}

}  // namespace
}  // namespace pulsegram
