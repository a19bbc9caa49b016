/*
 * Reads device facts through Device::current with the file-system root moved to a temporary
 * directory, so machine id, os-release and DMI files are written by each test. The vendor
 * identifier is a version-5 UUID of the machine id and the bundle identifier's vendor part. OS
 * name and version come from os-release, and model and maker from DMI files, with uname
 * fall-backs. Further tests check that ill-formed system and bundle text is repaired into valid
 * UTF-8, that overrides replace or blank single facts until reset, and that reads stay consistent
 * while another thread changes overrides.
 */
#include "platform/Device.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/Bundle.h"
#include "platform/Utf8.h"
#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

// 32 hex digits, the shape the machine-id files hold.
constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Overrides are cleared and the root is an empty temporary directory, so each test starts from
    // the uname fall-backs with bundle identifier com.acme.app.
    device().resetOverrides();
    device().setFileSystemRoot(root_.path());
    Bundle::main().setInfoDictionary({{"CFBundleIdentifier", "com.acme.app"}});
  }
  void TearDown() override {
    device().resetOverrides();
    device().setFileSystemRoot({});
    // The info dictionary is put back without CFBundleIdentifier, under the executable's name.
    Bundle::main().setInfoDictionary({{"CFBundleName", executableName()}});
  }

  static Device& device() { return Device::current(); }

  void writeSystemFile(const std::string& relative, const std::string& contents) {
    auto path = root_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }

  testing::TemporaryDirectory root_;
};

bool isUpperCaseUuid(const std::string& text) {
  // Uppercase hex in 8-4-4-4-12 groups, with version digit 5 and variant 8, 9, A or B.
  static const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  return std::regex_match(text, shape);
}

TEST_F(DeviceTest, VendorIdentifierIsStablePerMachineAndVendor) {
  // A trailing newline, as in the real file, must not change the result.
  writeSystemFile("etc/machine-id", std::string(kMachineId) + "\n");
  auto id = device().identifierForVendor();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(isUpperCaseUuid(*id)) << *id;
  // Pinned (RFC 4122 version 5 of machine id + "com.acme"): a change here would give every
  // installed device a new identifier.
  EXPECT_EQ(*id, "ABB65DA1-D14B-57E5-B91A-79529BBEB512");
  // Repeated calls give the same value.
  EXPECT_EQ(device().identifierForVendor(), id);

  Bundle::main().setInfoDictionary({{"CFBundleIdentifier", "com.acme.otherapp"}});
  // The vendor is the bundle identifier without its last part, so com.acme.app and
  // com.acme.otherapp share com.acme.
  EXPECT_EQ(device().identifierForVendor(), id);  // same vendor, same identifier

  Bundle::main().setInfoDictionary({{"CFBundleIdentifier", "com.othervendor.app"}});
  auto other = device().identifierForVendor();
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(isUpperCaseUuid(*other)) << *other;
  EXPECT_NE(other, id);

  Bundle::main().setInfoDictionary({{"CFBundleName", "no identifier"}});
  // Without CFBundleIdentifier the executable name stands in for the vendor.
  EXPECT_EQ(device().identifierForVendor(), vendorIdentifier(kMachineId, executableName()));

  writeSystemFile("etc/machine-id", "0123456789ABCDEF0123456789ABCDEF");  // case doesn't matter
  // An uppercase machine id gives the same identifier as the lowercase kMachineId.
  EXPECT_EQ(device().identifierForVendor(), vendorIdentifier(kMachineId, executableName()));
}

TEST_F(DeviceTest, VendorIdentifierComesFromTheFirstValidMachineIdOrIsAbsent) {
  const std::string dbusId = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string name;
    std::optional<std::string> etc;   // contents of etc/machine-id, if the file exists
    std::optional<std::string> dbus;  // contents of var/lib/dbus/machine-id
    std::optional<std::string> expected;
  };
  // etc/machine-id comes first; the D-Bus copy is used when that file is missing or holds
  // "uninitialized". An empty or short etc file, with no D-Bus copy, gives no identifier.
  const std::vector<Case> cases = {
      {"no machine id", std::nullopt, std::nullopt, std::nullopt},
      {"only the D-Bus copy", std::nullopt, dbusId + "\n", vendorIdentifier(dbusId, "com.acme")},
      {"both", std::string(kMachineId), dbusId, vendorIdentifier(kMachineId, "com.acme")},
      {"uninitialized", std::string("uninitialized\n"), dbusId, vendorIdentifier(dbusId, "com.acme")},
      {"empty", std::string(""), std::nullopt, std::nullopt},
      {"too short", std::string("0123"), std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Both trees are removed each case so no file from an earlier case can be read.
    std::filesystem::remove_all(root_.path() / "etc");
    std::filesystem::remove_all(root_.path() / "var");
    if (test.etc) writeSystemFile("etc/machine-id", *test.etc);
    if (test.dbus) writeSystemFile("var/lib/dbus/machine-id", *test.dbus);
    EXPECT_EQ(device().identifierForVendor(), test.expected);
  }
}

TEST_F(DeviceTest, SystemFactsComeFromOsReleaseFirmwareAndUname) {
  struct utsname system {};
  ASSERT_EQ(::uname(&system), 0);

  // Nothing in the root: the fall-backs.
  EXPECT_EQ(device().systemName(), "Linux");
  EXPECT_EQ(device().systemVersion(), std::string(system.release));
  EXPECT_EQ(device().model(), std::string(system.machine));
  ASSERT_TRUE(device().name().has_value());
  EXPECT_FALSE(device().name()->empty());

  // usr/lib/os-release serves while etc/os-release is missing.
  writeSystemFile("usr/lib/os-release", "NAME=Fallback\nVERSION_ID=1\n");
  EXPECT_EQ(device().systemName(), "Fallback");
  EXPECT_EQ(device().systemVersion(), "1");

  // etc/os-release wins. Comments are skipped and NAME is used, not PRETTY_NAME; double quotes
  // unescape \", and single quotes are stripped.
  writeSystemFile("etc/os-release",
                  "# comment\n"
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                  "NAME=\"Debian \\\"GNU\\\"/Linux\"\n"
                  "VERSION_ID='12'\n"
                  "ID=debian\n");
  EXPECT_EQ(device().systemName(), "Debian \"GNU\"/Linux");
  EXPECT_EQ(device().systemVersion(), "12");

  writeSystemFile("etc/os-release", "NAME=Plain\nVERSION_ID=\n");  // an empty value counts as none
  EXPECT_EQ(device().systemName(), "Plain");
  EXPECT_EQ(device().systemVersion(), std::string(system.release));

  writeSystemFile("sys/class/dmi/id/product_name", "ThinkPad X1 Carbon\n");
  EXPECT_EQ(device().model(), "ThinkPad X1 Carbon");
  // A blank product name falls back to uname's machine.
  writeSystemFile("sys/class/dmi/id/product_name", "\n");
  EXPECT_EQ(device().model(), std::string(system.machine));

  // The maker has no fall-back: a made-up one would be wrong.
  EXPECT_EQ(device().make(), std::nullopt);
  // Spaces and the newline are trimmed; blank after trimming means no maker.
  writeSystemFile("sys/class/dmi/id/sys_vendor", "  LENOVO \n");
  EXPECT_EQ(device().make(), "LENOVO");
  writeSystemFile("sys/class/dmi/id/sys_vendor", " \n");
  EXPECT_EQ(device().make(), std::nullopt);
}

struct SystemTextCase {
  const char* label;
  std::string text;
  std::string expected;
};

// Ill-formed input becomes U+FFFD's bytes EF BF BD. A truncated sequence becomes one replacement,
// while each byte of an overlong form or encoded surrogate becomes its own.
const SystemTextCase kSystemTexts[] = {
    {"valid text unchanged", "Caf\xC3\xA9 OS \xF0\x9F\x90\xA7", "Caf\xC3\xA9 OS \xF0\x9F\x90\xA7"},
    {"invalid byte", "Linux\xFF", "Linux\xEF\xBF\xBD"},
    {"Latin-1 text", "Ma\xEFs", "Ma\xEF\xBF\xBDs"},
    {"truncated sequence", "v\xE2\x82", "v\xEF\xBF\xBD"},
    {"overlong encoding", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"encoded surrogate", "x\xED\xA0\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST_F(DeviceTest, IllFormedTextFromTheSystemIsRepairedAsItIsRead) {
  for (const auto& c : kSystemTexts) {
    // The same text goes into every source, quoted and unquoted, so each reading path is checked.
    writeSystemFile("etc/os-release", "NAME=\"" + c.text + "\"\nVERSION_ID=" + c.text + "\n");
    writeSystemFile("sys/class/dmi/id/product_name", c.text + "\n");
    writeSystemFile("sys/class/dmi/id/sys_vendor", c.text + "\n");
    // Override values are repaired as well.
    device().setOverride(Device::Fact::name, c.text);
    for (auto fact : {Device::Fact::systemName, Device::Fact::systemVersion, Device::Fact::model,
                      Device::Fact::make, Device::Fact::name}) {
      const auto value = device().fact(fact);
      ASSERT_TRUE(value.has_value()) << c.label;
      EXPECT_EQ(*value, c.expected) << c.label << " " << static_cast<int>(fact);
      // nlohmann::json's dump throws on invalid UTF-8 by default, so passing shows the value is
      // valid.
      EXPECT_NO_THROW((void)nlohmann::json(*value).dump()) << c.label;
    }
  }
}

TEST_F(DeviceTest, IllFormedBundleInfoIsRepairedAtEveryDepth) {
  for (const auto& c : kSystemTexts) {
    // The text appears as a key and a value at top level, in a nested object and in an array; the
    // number, boolean and null must survive unchanged.
    Bundle::main().setInfoDictionary({{"CFBundleShortVersionString", c.text},
                                      {c.text, {{"nested", {c.text, 1, true}}, {c.text, nullptr}}}});
    const nlohmann::json expected = {
        {"CFBundleShortVersionString", c.expected},
        {c.expected, {{"nested", {c.expected, 1, true}}, {c.expected, nullptr}}}};
    EXPECT_EQ(Bundle::main().infoDictionary(), expected) << c.label;
    EXPECT_EQ(Bundle::main().string("CFBundleShortVersionString"), c.expected) << c.label;
    EXPECT_NO_THROW((void)Bundle::main().infoDictionary().dump()) << c.label;
  }
}

TEST_F(DeviceTest, EachFactCanBeOverriddenToAValueOrToAbsentAndReset) {
  // Machine id and maker are written so all six facts have a system value; make has no fall-back
  // otherwise.
  writeSystemFile("etc/machine-id", kMachineId);
  writeSystemFile("sys/class/dmi/id/sys_vendor", "Framework\n");
  const std::vector<Device::Fact> facts = {
      Device::Fact::identifierForVendor, Device::Fact::name,         Device::Fact::make, Device::Fact::model,
      Device::Fact::systemName,          Device::Fact::systemVersion};
  std::vector<std::optional<std::string>> defaults;
  for (auto fact : facts) {
    defaults.push_back(device().fact(fact));
    ASSERT_TRUE(defaults.back().has_value());
  }
  // fact() and the named getters agree.
  EXPECT_EQ(device().fact(Device::Fact::identifierForVendor), device().identifierForVendor());
  EXPECT_EQ(device().fact(Device::Fact::systemName), device().systemName());

  for (std::size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE(i);
    device().setOverride(facts[i], "chosen");
    EXPECT_EQ(device().fact(facts[i]), "chosen");
    device().setOverride(facts[i], std::nullopt);
    // An override to nullopt makes the fact absent rather than falling back to the system value.
    EXPECT_EQ(device().fact(facts[i]), std::nullopt);
    // Overriding one fact leaves every other fact at its default.
    for (std::size_t j = 0; j < facts.size(); ++j) {
      if (j != i) {
        EXPECT_EQ(device().fact(facts[j]), defaults[j]);
      }
    }
    // resetOverride brings back the system value.
    device().resetOverride(facts[i]);
    EXPECT_EQ(device().fact(facts[i]), defaults[i]);
  }

  device().setOverride(Device::Fact::identifierForVendor, std::nullopt);
  EXPECT_EQ(device().identifierForVendor(), std::nullopt);
  device().setOverride(Device::Fact::model, "Pinephone");
  EXPECT_EQ(device().model(), "Pinephone");
  // resetOverrides clears every fact at once; defaults[0] and defaults[3] follow the order of
  // facts.
  device().resetOverrides();
  EXPECT_EQ(device().identifierForVendor(), defaults[0]);
  EXPECT_EQ(device().model(), defaults[3]);
}

TEST_F(DeviceTest, FactsCanBeReadWhileOverridesChange) {
  writeSystemFile("etc/machine-id", kMachineId);
  auto real = device().identifierForVendor();
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      // Even i overrides to absent, odd i to "X", each reset straight after.
      device().setOverride(Device::Fact::identifierForVendor,
                           i % 2 ? std::optional<std::string>("X") : std::nullopt);
      device().resetOverride(Device::Fact::identifierForVendor);
    }
    done = true;
  });
  int reads = 0;
  // The reader runs at least once, even if the changer finishes first.
  while (!done || reads == 0) {
    auto id = device().identifierForVendor();
    // Each read is one of three states, absent, "X" or the real id, never anything else.
    EXPECT_TRUE(!id || *id == "X" || id == real);
    ++reads;
  }
  changer.join();
}

}  // namespace
}  // namespace pulsegram::platform
