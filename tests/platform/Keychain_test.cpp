/*
 * Tests Keychain on real files in a temporary application-support directory, and on stores
 * installed through Keychain::setStoreFactory. Before each test, the fixture points the
 * application-support directory at a fresh temporary folder and clears the store factory, so
 * Keychain falls back to its file store under "Keychain" in that folder. The fixture asks
 * FileKeychainStore for the path behind a service and key, so tests can check or tamper with that
 * file. The tests cover permission modes, items that must stay apart whatever their names,
 * failures that must be told apart from an empty slot, a symbolic link in place of an item, and
 * stores that replace the files.
 */
#include "platform/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "platform/AppSupport.h"
#include "platform/Files.h"
#include "support/TestKeychain.h"
#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

// Masks the mode with 07777 to keep only permission and special bits. lstat reports the path
// itself, not the target of a link. If lstat fails, a test failure is recorded and the zeroed
// struct gives 0.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class KeychainTest : public ::testing::Test {
 protected:
  // The directory is set before the factory is cleared, so the file store that follows is rooted
  // in this test's temporary folder.
  void SetUp() override {
    setApplicationSupportDirectory(directory_.path());
    Keychain::setStoreFactory({});
  }
  // The factory is cleared before the directory is, so no installed store outlives the test.
  void TearDown() override {
    Keychain::setStoreFactory({});
    setApplicationSupportDirectory({});
  }

  // A FileKeychainStore is built on folder_ only to work out a path; the tests assume it maps
  // names exactly as Keychain's own file store does.
  std::filesystem::path itemPath(const std::string& service, const std::string& key) const {
    return FileKeychainStore(folder_).itemPath(service, key);
  }

  testing::TemporaryDirectory directory_;
  // This works only because directory_ is declared first, so it already exists when this member is
  // initialised.
  std::filesystem::path folder_ = directory_.path() / "Keychain";
};

TEST_F(KeychainTest, ItemsAreFilesOnlyTheirOwnerCanReadInFoldersOnlyTheOwnerCanOpen) {
  // With umask 0, any creation mode looser than 0700 or 0600 would show; the old mask is restored
  // before the next assert can end the test.
  auto previousMask = ::umask(0);  // the modes must not depend on the umask
  auto written = Keychain("service").set("secret", "key");
  ::umask(previousMask);
  ASSERT_TRUE(written.ok()) << written.error().description;

  auto item = itemPath("service", "key");
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(item.parent_path()), 0700u);
  EXPECT_EQ(modeOf(item), 0600u);
  EXPECT_EQ(Keychain("service").getString("key").text(), "secret");
}

// A read tightens a loosened item back to 0600, and a later write tightens the folder back to
// 0700.
TEST_F(KeychainTest, LooseFolderAndItemModesAreTightened) {
  ASSERT_TRUE(Keychain("service").set("secret", "key").ok());
  auto item = itemPath("service", "key");
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(item.c_str(), 0644), 0);

  EXPECT_EQ(Keychain("service").getString("key").text(), "secret");
  EXPECT_EQ(modeOf(item), 0600u);
  ASSERT_TRUE(Keychain("service").set("secret", "other key").ok());
  EXPECT_EQ(modeOf(folder_), 0700u);
}

TEST_F(KeychainTest, ItemsAreIndependentPerServiceAndKeyWhateverTheirNames) {
  // The names include path traversal, slashes, empty strings, non-ASCII bytes, an embedded NUL and
  // 5000-byte names, with a 100000-byte value and an empty one; some pairs share a service or a
  // key.
  const std::vector<std::tuple<std::string, std::string, std::string>> items = {
      {"BR-Core-Secure-Keychain-Service-app", "com.br.secure.installation.id.app", "one"},
      {"BR-Core-Secure-Keychain-Service-app", "another key", "two"},
      {"another service", "com.br.secure.installation.id.app", "three"},
      {"../../..", "../../../../etc/passwd", "four"},
      {"a/b", "/", "five"},
      {"", "", "six (empty names)"},
      {"k\xC3\xA4ytt\xC3\xB6", std::string("nul\0inside", 10), std::string("bytes\0\xFF", 7)},
      {std::string(5000, 's'), std::string(5000, 'k'), std::string(100'000, 'v')},
      {"empty value", "key", ""},
  };
  for (const auto& [service, key, value] : items) {
    auto written = Keychain(service).set(value, key);
    ASSERT_TRUE(written.ok()) << written.error().description;
  }
  for (const auto& [service, key, value] : items) {
    auto read = Keychain(service).getString(key);
    ASSERT_TRUE(read.isFound()) << service.substr(0, 40) << " / " << key.substr(0, 40);
    EXPECT_EQ(read.text(), value);
  }
  // Both names occur in other items but never together, so nothing is found: lookups use the pair,
  // not either name alone.
  EXPECT_TRUE(Keychain("another service").getString("another key").isNothingStored());
  EXPECT_TRUE(Keychain("never used").getString("key").isNothingStored());

  // Replacing one item leaves the others.
  ASSERT_TRUE(Keychain("another service").set("replaced", "com.br.secure.installation.id.app").ok());
  EXPECT_EQ(Keychain("another service").getString("com.br.secure.installation.id.app").text(), "replaced");
  EXPECT_EQ(
      Keychain("BR-Core-Secure-Keychain-Service-app").getString("com.br.secure.installation.id.app").text(),
      "one");

  // One file per item, all inside the keychain folder, whatever the names held.
  std::size_t files = 0;
  // The walk covers the whole temporary directory, not just folder_, so a file that escaped
  // through ".." is still counted and flagged.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    auto relative = entry.path().lexically_relative(folder_);
    // lexically_relative yields a path starting with ".." for anything outside folder_.
    EXPECT_FALSE(relative.empty() || relative.string().starts_with("..")) << entry.path();
  }
  // Nine items must give nine files: no two names may share a file, and the overwrite at
  // "replaced" adds none.
  EXPECT_EQ(files, items.size());
}

TEST_F(KeychainTest, AFailedReadIsNotNothingStored) {
  // A regular file where the keychain folder belongs breaks both reads and writes.
  std::ofstream(folder_) << "in the way";
  // A regular file sits where the folder belongs, so the store cannot open or create anything
  // below it.
  Keychain keychain("service");
  auto read = keychain.getString("key");
  EXPECT_TRUE(read.isFailed());
  EXPECT_FALSE(read.isNothingStored());
  EXPECT_EQ(read.text(), std::nullopt);
  ASSERT_TRUE(read.error().has_value());
  EXPECT_EQ(read.error()->domain, kPosixErrorDomain);

  auto written = keychain.set("value", "key");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().localizedDescription.empty());
}

TEST_F(KeychainTest, ASymbolicLinkInPlaceOfAnItemIsRefused) {
  ASSERT_TRUE(Keychain("service").set("mine", "key").ok());
  auto item = itemPath("service", "key");
  auto elsewhere = directory_.path() / "planted";
  std::ofstream(elsewhere) << "planted";
  std::filesystem::remove(item);
  std::filesystem::create_symlink(elsewhere, item);

  // The read fails as unsafeItem instead of returning the planted file's content.
  auto read = Keychain("service").getString("key");
  ASSERT_TRUE(read.isFailed());
  EXPECT_EQ(read.error()->domain, kKeychainErrorDomain);
  EXPECT_EQ(read.error()->code, static_cast<long>(KeychainErrorCode::unsafeItem));
}

// The test store keeps items in memory, so folder_ must never be created.
TEST_F(KeychainTest, AnInstalledStoreFactoryReplacesTheFiles) {
  auto store = testing::installTestKeychain();
  Keychain keychain("service");
  ASSERT_TRUE(keychain.set("in memory", "key").ok());
  EXPECT_EQ(store->item("service", "key"), "in memory");
  EXPECT_EQ(keychain.getString("key").text(), "in memory");
  EXPECT_FALSE(std::filesystem::exists(folder_));

  store->setFailReads(true);
  auto read = keychain.getString("key");
  ASSERT_TRUE(read.isFailed());
  EXPECT_EQ(read.error()->domain, testing::TestKeychainStore::kErrorDomain);
  store->setFailReads(false);

  store->setFailWrites(true);
  EXPECT_FALSE(keychain.set("lost", "key").ok());
  EXPECT_FALSE(keychain.set("lost", "other key").ok());
  EXPECT_EQ(store->item("service", "key"), "in memory");
  // Failed writes leave the store as it was: one item, still "in memory".
  EXPECT_EQ(store->items().size(), 1u);
  store->setFailWrites(false);
  // Two reads happened (the successful one and the failed one). Three writes happened (one success
  // and two failures), so failed attempts still reach the store.
  EXPECT_EQ(store->readCount(), 2u);
  EXPECT_EQ(store->writeCount(), 3u);

  Keychain::setStoreFactory({});
  // The earlier writes went only to memory, so the file store has nothing for this key.
  EXPECT_TRUE(Keychain("service").getString("key").isNothingStored());  // the files again

  // A factory that returns a null store makes reads fail with noStore, and writes fail too.
  Keychain::setStoreFactory([] { return std::shared_ptr<KeychainStore>(); });
  auto none = Keychain("service").getString("key");
  ASSERT_TRUE(none.isFailed());
  EXPECT_EQ(none.error()->code, static_cast<long>(KeychainErrorCode::noStore));
  EXPECT_FALSE(Keychain("service").set("value", "key").ok());
}

}  // namespace
}  // namespace pulsegram::platform
