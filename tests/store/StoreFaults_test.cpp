// Faults met while the store runs: pages damaged under an open store, file permissions, a full disk.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "platform/NotificationCenter.h"
#include "store/ClientRow.h"
#include "store/RequestRow.h"
#include "store/SessionRow.h"
#include "store/StoreFiles.h"
#include "store/StoreFixture.h"
#include "store/UnitOfWork.h"
#include "store/UserRow.h"
#include "support/CapturedRemoteLog.h"

// SQL and the salvage lines name the tables as stored (DBRequestBuffer, DBUser, ...): every store
// written so far keeps those names.

namespace pulsegram {
namespace {

using testing::damagePages;
using testing::pagesOf;
using testing::querySeparately;
using testing::StoreTest;

/// Another connection writes a session: the WAL changes, so the store's connection drops its
/// page cache and reads the damaged pages from the file on its next use.
void writeFromAnotherConnection(const std::filesystem::path& file) {
  ASSERT_TRUE(querySeparately(file, "INSERT INTO DBSession (appId) VALUES ('other connection')"));
}

std::vector<std::filesystem::path> movedAside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    auto name = entry.path().filename().string();
    if (name.starts_with(file.filename().string() + ".corrupt-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

UserRow user(const std::string& id) { return UserRow{0, UserRow::guestLoginMechanism, id}; }

RequestRow request(int number, std::size_t size = 400) {
  return RequestRow{0, "ID-" + std::to_string(number),
                    platform::TimePoint{std::chrono::microseconds{1'700'000'000'000'000 + number}},
                    std::string(size, static_cast<char>('a' + number % 26))};
}

struct Contents {
  std::vector<RequestRow> requests;
  std::vector<ClientRow> clients;
  std::vector<SessionRow> sessions;
};

/// A store holding rows of every table (users on their own page), checkpointed into its file.
Contents fill(const std::shared_ptr<Store>& store) {
  UnitOfWork context(store);
  for (int i = 0; i < 5; ++i) context.insert(request(i));
  context.insert(ClientRow{0, "access", "app", "refresh", std::map<std::string, std::string>{{"k", "v"}}});
  context.insert(SessionRow{0, "app", std::nullopt, false, "S1", platform::TimePoint{}, 1.5});
  context.insert(user("before"));
  EXPECT_TRUE(context.save().ok());
  EXPECT_TRUE(store->checkpoint().ok());
  return {store->getManagedObjects<RequestRow>().value(), store->getManagedObjects<ClientRow>().value(),
          store->getManagedObjects<SessionRow>().value()};
}

struct DamageCase {
  const char* name;
  // The operation that meets the damaged UserRow pages; it must succeed on the fresh store.
  std::function<bool(const std::shared_ptr<Store>&)> operation;
};

class DamagedStoreTest : public StoreTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStoreTest, AnyOperationMeetingDamagedPagesMovesTheFileAsideAndKeepsTheReadableRows) {
  auto store = Store::open(storeFile());
  const auto before = fill(store);
  auto userPages = pagesOf(storeFile(), "DBUser", "leaf");
  ASSERT_FALSE(userPages.empty());
  damagePages(storeFile(), userPages);
  writeFromAnotherConnection(storeFile());
  // Observers run on the saving thread and may use the store: they must not find its lock held.
  auto observedUsers = std::make_shared<std::atomic<int>>(-1);
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, store.get(), nullptr, [store = store.get(), observedUsers](const auto&) {
        auto users = store->count<UserRow>();
        *observedUsers = users.ok() ? static_cast<int>(users.value()) : -2;
      });
  testing::CapturedRemoteLog capture;

  EXPECT_TRUE(GetParam().operation(store));

  EXPECT_TRUE(store->isPersistent());
  EXPECT_EQ(store->fileURL(), storeFile());
  auto copies = movedAside(storeFile());
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_TRUE(testing::waitUntil([&] { return capture.contains("was unreadable"); }));
  EXPECT_TRUE(capture.contains("moved to " + copies[0].string()));
  EXPECT_TRUE(capture.contains("DBRequestBuffer 5, DBAnalyticsClient 1, DBUser 0, DBSession 2"));
  EXPECT_EQ(capture.lines().size(), 1u);

  EXPECT_EQ(store->getManagedObjects<RequestRow>().value(), before.requests);
  EXPECT_EQ(store->getManagedObjects<ClientRow>().value(), before.clients);
  auto sessions = store->getManagedObjects<SessionRow>().value();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], before.sessions[0]);
  EXPECT_EQ(sessions[1].appId, "other connection");

  UnitOfWork context(store);
  context.insert(user("after"));
  context.update(ClientRow{before.clients[0].rowId, "new access", "app", "refresh", std::nullopt});
  ASSERT_TRUE(context.save().ok());
  auto users =
      store->getManagedObjects<UserRow>({{Predicate::equals("userId", std::string("after"))}, {}, true, 0});
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users.value().size(), 1u);
  EXPECT_EQ(store->getManagedObjects<ClientRow>().value().at(0).accessToken, "new access");
  EXPECT_GE(observedUsers->load(), 1);
  EXPECT_EQ(movedAside(storeFile()).size(), 1u);  // the fresh file is sound
}

INSTANTIATE_TEST_SUITE_P(Store, DamagedStoreTest,
                         ::testing::Values(DamageCase{"Fetch",
                                                      [](const std::shared_ptr<Store>& store) {
                                                        return store->getManagedObjects<UserRow>().ok();
                                                      }},
                                           DamageCase{"Count",
                                                      [](const std::shared_ptr<Store>& store) {
                                                        return store->count<UserRow>().ok();
                                                      }},
                                           DamageCase{"Insert",
                                                      [](const std::shared_ptr<Store>& store) {
                                                        UnitOfWork context(store);
                                                        context.insert(user("during"));
                                                        return context.save().ok();
                                                      }},
                                           DamageCase{"Delete",
                                                      [](const std::shared_ptr<Store>& store) {
                                                        UnitOfWork context(store);
                                                        context.purge<UserRow>();
                                                        return context.save().ok();
                                                      }}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Stores of other processes, played here by stores of their own on the same file, that did not
// meet the damage themselves.
TEST_F(StoreTest, StoresOnAFileMovedAsideByAnotherGoOverToItsReplacementAndLoseNothing) {
  auto first = Store::open(storeFile());
  auto second = Store::open(storeFile());
  auto idle = Store::open(storeFile());
  const auto before = fill(first);
  damagePages(storeFile(), pagesOf(storeFile(), "DBUser", "leaf"));
  writeFromAnotherConnection(storeFile());
  testing::CapturedRemoteLog capture;
  ASSERT_TRUE(first->count<UserRow>().ok());  // meets the damage: the file is moved aside
  ASSERT_EQ(movedAside(storeFile()).size(), 1u);

  UnitOfWork context(second);
  context.insert(request(100));
  ASSERT_TRUE(context.save().ok());
  // The last connection to the moved file: closing it must not delete the -wal and -shm at the
  // path, which are the replacement's now.
  idle.reset();

  std::vector<std::string> expected;
  for (const auto& row : before.requests) expected.push_back(row.idempotencyId);
  expected.push_back("ID-100");
  EXPECT_EQ(querySeparately(storeFile(), "SELECT idempotencyId FROM DBRequestBuffer ORDER BY rowid"),
            expected);
  EXPECT_EQ(first->getManagedObjects<RequestRow>().value(), second->getManagedObjects<RequestRow>().value());
  EXPECT_TRUE(second->isPersistent());
  EXPECT_EQ(movedAside(storeFile()).size(), 1u);
  EXPECT_EQ(capture.lines().size(), 1u);  // said once, by the store that moved the file aside
}

TEST_F(StoreTest, ADamagedPageOfRequestsLosesOnlyTheRequestsOnIt) {
  auto store = Store::open(storeFile());
  UnitOfWork context(store);
  for (int i = 0; i < 200; ++i) context.insert(request(i));
  ASSERT_TRUE(context.save().ok());
  ASSERT_TRUE(store->checkpoint().ok());
  const auto before = store->getManagedObjects<RequestRow>().value();
  auto leaves = pagesOf(storeFile(), "DBRequestBuffer", "leaf");
  ASSERT_GE(leaves.size(), 5u);
  damagePages(storeFile(), {leaves[leaves.size() / 2]});
  writeFromAnotherConnection(storeFile());
  testing::CapturedRemoteLog capture;

  auto after = store->getManagedObjects<RequestRow>();

  ASSERT_TRUE(after.ok()) << after.error().localizedDescription;
  // Every row kept is intact and in its place; only the damaged page's rows are gone.
  EXPECT_LT(after.value().size(), before.size());
  EXPECT_GT(after.value().size(), before.size() - before.size() / leaves.size() * 2);
  auto next = before.begin();
  for (const auto& kept : after.value()) {
    next = std::find(next, before.end(), kept);
    ASSERT_NE(next, before.end()) << "row " << kept.rowId << " was changed or moved";
  }
  EXPECT_EQ(after.value().front(), before.front());
  EXPECT_EQ(after.value().back(), before.back());
  ASSERT_TRUE(testing::waitUntil(
      [&] { return capture.contains("DBRequestBuffer " + std::to_string(after.value().size()) + ","); }));
  context.insert(request(1000));
  ASSERT_TRUE(context.save().ok());
  EXPECT_EQ(store->count<RequestRow>().value(), after.value().size() + 1);
}

/// Sets the process's umask for its lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

mode_t permissions(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 07777;  // absent: matches no expectation
  return status.st_mode & 07777;
}

struct PermissionCase {
  const char* name;
  // Leaves files behind as an older version would have, before the store is opened.
  void (*prepare)(const std::filesystem::path& file);
};

class StorePermissionTest : public StoreTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(StorePermissionTest, TheDirectoryAndEveryFileAreTheOwnersOnly) {
  ScopedUmask permissive(0);
  GetParam().prepare(storeFile());
  testing::CapturedRemoteLog capture;

  auto store = Store::open(storeFile());
  UnitOfWork context(store);
  context.insert(user("u"));
  ASSERT_TRUE(context.save().ok());

  EXPECT_TRUE(store->isPersistent());
  EXPECT_EQ(permissions(storeFile().parent_path()), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(permissions(storeFile().string() + suffix), 0600u) << suffix;
  }
  for (const auto& copy : movedAside(storeFile())) {
    for (const char* suffix : {"", "-wal"}) {
      EXPECT_EQ(permissions(copy.string() + suffix), 0600u) << copy << suffix;
    }
  }
}

void makeOlderStore(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &handle), SQLITE_OK);
  // Keeps the WAL and its index when closed, as a process that was killed would.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  EXPECT_EQ(
      sqlite3_exec(handle, "PRAGMA journal_mode = WAL; CREATE TABLE Old (x); INSERT INTO Old VALUES (1);",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(handle);
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0755));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(file.string() + suffix)) << suffix;
    std::filesystem::permissions(file.string() + suffix, std::filesystem::perms(0644));
  }
}

INSTANTIATE_TEST_SUITE_P(Store, StorePermissionTest,
                         ::testing::Values(PermissionCase{"NewStore", [](const std::filesystem::path&) {}},
                                           PermissionCase{"StoreOfAnOlderVersion", makeOlderStore},
                                           PermissionCase{"CorruptStoreOfAnOlderVersion",
                                                          [](const std::filesystem::path& file) {
                                                            makeOlderStore(file);
                                                            std::ofstream(file, std::ios::binary)
                                                                << std::string(8192, 'x');
                                                          }}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

/// A store on a 2 MiB file system of its own, next to a filler file that can be deleted to make room.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
      GTEST_SKIP() << "could not mount a small file system: " << std::strerror(errno);
    mounted = true;
    std::ofstream(filler, std::ios::binary) << std::string(256 * 1024, 'f');
    ASSERT_EQ(std::filesystem::file_size(filler), 256u * 1024);
  }
  void TearDown() override {
    // Lazy: a file the library's threads still hold open doesn't keep the mount busy.
    if (mounted) {
      EXPECT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  /// Saves one request at a time until a save fails; returns that failure.
  platform::Error fillUntilFull(const std::shared_ptr<Store>& store, int& next) {
    for (int limit = next + 10'000; next < limit; ++next) {
      UnitOfWork context(store);
      context.insert(request(next, 3000));
      auto saved = context.save();
      if (!saved) return saved.error();
    }
    ADD_FAILURE() << "the disk never filled up";
    return {};
  }

  /// Deletes the `count` oldest requests, as the queue does once they are sent.
  Result<SaveSummary> deleteOldest(const std::shared_ptr<Store>& store, std::size_t count) {
    auto oldest = store->getManagedObjects<RequestRow>({{}, {}, true, count});
    if (!oldest) return oldest.error();
    std::vector<StoreValue> sent;
    for (const auto& row : oldest.value()) sent.push_back(row.rowId);
    UnitOfWork context(store);
    context.deleteObjects<RequestRow>({Predicate::in("rowId", sent)});
    return context.save();
  }

  std::uintmax_t walSize() const {
    std::error_code error;
    auto size = std::filesystem::file_size(file.string() + "-wal", error);
    return error ? 0 : size;
  }

  testing::TemporaryDirectory directory;
  std::filesystem::path disk = directory.path() / "disk";
  std::filesystem::path filler = disk / "filler";
  std::filesystem::path file = disk / "SQLite" / "Pulsegram-SQLite.sqlite";
  bool mounted = false;
};

TEST_F(FullDiskTest, OnAFullDiskInsertsFailCleanlyAndDeletesStillWork) {
  constexpr std::uintmax_t kWalLimit = 1024 * 1024 + 64 * 1024;  // the size limit, give or take a save
  auto store = Store::open(file);
  ASSERT_TRUE(store->isPersistent());
  int next = 0;

  auto full = fillUntilFull(store, next);
  EXPECT_EQ(full.code & 0xff, SQLITE_FULL) << full.localizedDescription;
  const auto stored = store->count<RequestRow>().value();
  EXPECT_EQ(stored, static_cast<std::size_t>(next));
  UnitOfWork context(store);
  for (int i = 0; i < 3; ++i) context.insert(request(next + i, 3000));
  auto saved = context.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().code & 0xff, SQLITE_FULL);
  EXPECT_EQ(store->count<RequestRow>().value(), stored);
  EXPECT_LE(walSize(), kWalLimit);

  // The queue's drain on the full disk: delete what was sent, then checkpoint.
  auto deleted = deleteOldest(store, 20);
  ASSERT_TRUE(deleted.ok()) << deleted.error().localizedDescription;
  EXPECT_EQ(deleted.value().deleted, 20u);
  auto checkpointed = store->checkpoint();
  EXPECT_TRUE(checkpointed.ok()) << checkpointed.error().localizedDescription;
  EXPECT_EQ(store->count<RequestRow>().value(), stored - 20);

  // The freed pages are used again until the disk is full once more; deletes still work.
  full = fillUntilFull(store, next);
  EXPECT_EQ(full.code & 0xff, SQLITE_FULL) << full.localizedDescription;
  EXPECT_LE(walSize(), kWalLimit);
  EXPECT_EQ(store->count<RequestRow>().value(), static_cast<std::size_t>(next) - 20);
  deleted = deleteOldest(store, 1);
  ASSERT_TRUE(deleted.ok()) << deleted.error().localizedDescription;

  // Room made by someone else is used again.
  full = fillUntilFull(store, next);
  EXPECT_EQ(full.code & 0xff, SQLITE_FULL) << full.localizedDescription;
  ASSERT_TRUE(std::filesystem::remove(filler));
  context.insert(request(next, 3000));
  auto afterRoom = context.save();
  EXPECT_TRUE(afterRoom.ok()) << afterRoom.error().localizedDescription;
  EXPECT_TRUE(store->isPersistent());
}

}  // namespace
}  // namespace pulsegram
