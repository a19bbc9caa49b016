/*
 * Tests the Store in a single process, with each test's application-support directory set to a
 * fresh temporary directory by StoreTest. Small helpers look at the store file from outside:
 * queryFile reads one value over a separate read-only connection, writeFile overwrites bytes in
 * place, and corruptCopies lists the damaged files moved aside. The tests cover creating a store,
 * opening a file in the released format, migrations that succeed or roll back, replacing
 * unreadable files and keeping only recent copies, falling back to memory, fetching,
 * round-tripping attributes, all-or-nothing saves, didSave notifications and updates. Closing the
 * shared store in the fixture's SetUp and TearDown keeps one test's store out of the next.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/NotificationCenter.h"
#include "store/ClientRow.h"
#include "store/JournalCursorRow.h"
#include "store/RequestRow.h"
#include "store/SessionRow.h"
#include "store/StoreFixture.h"
#include "store/UnitOfWork.h"
#include "store/UserRow.h"
#include "support/CapturedRemoteLog.h"

// SQL and the saved-entity lists name the tables as stored (DBRequestBuffer, DBUser, ...): every
// store written so far keeps those names.

namespace pulsegram {
namespace {

using testing::StoreTest;

/// One value read through a separate connection, as another process would see the file.
std::string queryFile(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* handle = nullptr;
  // Stays "<error>" when the open or prepare fails or the statement yields no row, so a failed
  // read shows up as a mismatch instead of a crash.
  std::string result = "<error>";
  // Opening read-only without SQLITE_OPEN_CREATE means a missing file makes the open fail rather
  // than creating an empty database, and the check can't change the file.
  if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      result = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(statement);
  }
  // SQLite can return a handle even when the open fails, so it is closed on every path; closing a
  // null handle does nothing.
  sqlite3_close_v2(handle);
  return result;
}

void writeFile(const std::filesystem::path& file, const std::string& bytes, std::streamoff offset = 0) {
  // Opening with in|out overwrites in place without truncating. An offset of 100 with 200 bytes
  // replaces bytes 100 to 299 and leaves everything else as it was.
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  // in|out fails on a file that doesn't exist yet, so the second open creates it with out alone.
  // If both opens fail, the writes that follow do nothing.
  if (!out) out.open(file, std::ios::out | std::ios::binary);
  out.seekp(offset);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::filesystem::path> corruptCopies(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    auto name = entry.path().filename().string();
    // The -wal and -shm side files of a copy share its prefix, so they are excluded here and each
    // copy counts once.
    if (name.starts_with("Pulsegram-SQLite.sqlite.corrupt-") && !name.ends_with("-wal") &&
        !name.ends_with("-shm")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Every user row inserted here has rowId 0. The tests read rowIds back from the store and never
// choose them.
UserRow user(const std::string& id) { return UserRow{0, UserRow::guestLoginMechanism, id}; }

/// The store works: a saved object comes back.
void expectUsable(const std::shared_ptr<Store>& store) {
  // The size check below expects exactly one user, so the store passed in must hold no DBUser rows
  // yet.
  UnitOfWork context(store);
  context.insert(user("probe"));
  ASSERT_TRUE(context.save().ok());
  auto users = store->getManagedObjects<UserRow>();
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users.value().size(), 1u);
  EXPECT_EQ(users.value()[0].userId, "probe");
}

TEST_F(StoreTest, SharedStoreCreatesItsDirectoryAndFileWithTheCurrentSchemaInWalMode) {
  // Checking that the directory is absent first shows that shared() creates it.
  ASSERT_FALSE(std::filesystem::exists(directory.path() / "SQLite"));
  EXPECT_EQ(Store::SQLiteFileURL(), storeFile());

  auto store = Store::shared();

  EXPECT_EQ(Store::shared(), store);
  EXPECT_TRUE(store->isPersistent());
  EXPECT_EQ(store->fileURL(), storeFile());
  EXPECT_TRUE(std::filesystem::is_directory(directory.path() / "SQLite"));
  EXPECT_TRUE(std::filesystem::is_regular_file(storeFile()));
  ASSERT_TRUE(store->schemaVersion().ok());
  EXPECT_EQ(store->schemaVersion().value(), Store::migrations().back().version);
  // A separate connection confirms that WAL mode is recorded in the file, not only set on the
  // store's own connection.
  EXPECT_EQ(queryFile(storeFile(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(queryFile(storeFile(), "PRAGMA user_version"),
            std::to_string(Store::migrations().back().version));
  for (const char* table : {"DBRequestBuffer", "DBAnalyticsClient", "DBUser", "DBSession"}) {
    EXPECT_EQ(queryFile(storeFile(), std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
}

// A store as the released library leaves it on a user's disk, written here with plain SQL rather
// than the library's own migrations, so that a change to those can't hide a break.
TEST_F(StoreTest, AStoreWrittenByTheReleasedLibraryOpensWithItsRows) {
  std::filesystem::create_directories(storeFile().parent_path());
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(storeFile().c_str(), &handle), SQLITE_OK);
  // Version 2 schema and rows written directly, including a microsecond loggedAtTime and JSON text
  // for deviceAttributesSent, so the test checks how those stored forms are decoded.
  const char* released =
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE DBRequestBuffer (rowid INTEGER PRIMARY KEY, idempotencyId TEXT, loggedAtTime INTEGER, "
      "request BLOB);"
      "CREATE INDEX DBRequestBuffer_loggedAtTime ON DBRequestBuffer (loggedAtTime, rowid);"
      "CREATE INDEX DBRequestBuffer_idempotencyId ON DBRequestBuffer (idempotencyId);"
      "CREATE TABLE DBAnalyticsClient (rowid INTEGER PRIMARY KEY, accessToken TEXT, appId TEXT, "
      "refreshToken TEXT, deviceAttributesSent TEXT);"
      "CREATE TABLE DBUser (rowid INTEGER PRIMARY KEY, loginMechanism TEXT, userId TEXT);"
      "CREATE TABLE DBSession (rowid INTEGER PRIMARY KEY, appId TEXT, endTime INTEGER, isPaused INTEGER, "
      "sessionId TEXT, startTime INTEGER, timeDuration REAL);"
      "CREATE TABLE DBJournalCursor (rowid INTEGER PRIMARY KEY, segment INTEGER, byteOffset INTEGER);"
      "PRAGMA user_version = 2;"
      "INSERT INTO DBRequestBuffer VALUES (7, 'REQ-1', 1700000000123456, X'7B7D');"
      "INSERT INTO DBAnalyticsClient VALUES (1, NULL, 'app-1', NULL, '{\"Model\":\"x\"}');"
      "INSERT INTO DBUser VALUES (3, 'AUTH', 'user-1');"
      "INSERT INTO DBJournalCursor VALUES (1, 4, 4096);";
  // exec runs the whole semicolon-separated script and stops at the first failing statement.
  ASSERT_EQ(sqlite3_exec(handle, released, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
  ASSERT_EQ(sqlite3_close(handle), SQLITE_OK);

  auto store = Store::open(storeFile());

  ASSERT_TRUE(store->isPersistent());
  auto requests = store->getManagedObjects<RequestRow>();
  ASSERT_TRUE(requests.ok());
  // The integer loggedAtTime is read back as microseconds, and the blob X'7B7D' comes back as the
  // "{}" string this expectation states.
  EXPECT_EQ(requests.value(),
            (std::vector<RequestRow>{
                {7, "REQ-1", platform::TimePoint(std::chrono::microseconds(1700000000123456)), "{}"}}));
  auto clients = store->getManagedObjects<ClientRow>();
  ASSERT_TRUE(clients.ok());
  ASSERT_EQ(clients.value().size(), 1u);
  EXPECT_EQ(clients.value()[0].appId, "app-1");
  // deviceAttributesSent is stored as JSON text and read back into a map.
  EXPECT_EQ(clients.value()[0].deviceAttributesSent, (std::map<std::string, std::string>{{"Model", "x"}}));
  auto users = store->getManagedObjects<UserRow>();
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users.value(), (std::vector<UserRow>{{3, "AUTH", "user-1"}}));
  auto cursors = store->getManagedObjects<JournalCursorRow>();
  ASSERT_TRUE(cursors.ok());
  EXPECT_EQ(cursors.value(), (std::vector<JournalCursorRow>{{1, 4, 4096}}));
}

TEST_F(StoreTest, OpeningAnOlderFileAppliesTheNewerMigrationsAndKeepsItsData) {
  {
    // The inner block closes the store before the file is opened again with a different migration
    // list.
    auto store = Store::open(storeFile());
    UnitOfWork context(store);
    context.insert(user("kept"));
    ASSERT_TRUE(context.save().ok());
  }
  auto migrations = Store::migrations();
  // One step past the last built-in version, so a file already at that version needs only this
  // step.
  const int next = migrations.back().version + 1;
  migrations.push_back(
      {next, "ALTER TABLE DBUser ADD COLUMN nickname TEXT; UPDATE DBUser SET nickname = 'n';"});

  auto store = Store::open(storeFile(), migrations);

  EXPECT_TRUE(store->isPersistent());
  EXPECT_EQ(store->schemaVersion().value(), next);
  // The new column is read over a separate connection, which shows the migration reached the file.
  EXPECT_EQ(queryFile(storeFile(), "SELECT nickname FROM DBUser"), "n");
  auto users = store->getManagedObjects<UserRow>();
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users.value().size(), 1u);
  EXPECT_EQ(users.value()[0].userId, "kept");
}

TEST_F(StoreTest, AFailedMigrationLeavesTheFileUntouchedAndTheStoreWorksInMemory) {
  {
    auto store = Store::open(storeFile());
    UnitOfWork context(store);
    context.insert(user("kept"));
    // Two identical userIds make the unique index in the next migration fail on this file, while
    // an empty store would accept it.
    context.insert(user("kept"));
    ASSERT_TRUE(context.save().ok());
  }
  const int current = Store::migrations().back().version;
  auto migrations = Store::migrations();
  // The first statement succeeds; the second fails on this file's data (but not on an empty
  // store): the whole step must roll back.
  migrations.push_back(
      {current + 1, "CREATE TABLE Extra (x); CREATE UNIQUE INDEX OneUser ON DBUser (userId);"});
  // The capture starts before open so that the fallback's log line is recorded.
  testing::CapturedRemoteLog capture;

  auto store = Store::open(storeFile(), migrations);

  EXPECT_FALSE(store->isPersistent());
  EXPECT_TRUE(capture.contains("kept in memory only"));
  // expectUsable needs an empty DBUser table, so this also shows that the in-memory store starts
  // without the file's two rows.
  expectUsable(store);
  // Closing first lets the checks below read the file without the store's connection holding it.
  store.reset();
  EXPECT_EQ(queryFile(storeFile(), "PRAGMA user_version"), std::to_string(current));
  EXPECT_EQ(queryFile(storeFile(), "SELECT count(*) FROM sqlite_schema WHERE name = 'Extra'"), "0");
  EXPECT_EQ(queryFile(storeFile(), "SELECT group_concat(userId) FROM DBUser"), "kept,kept");
}

struct CorruptCase {
  const char* name;
  bool startFromRealStore;  // damage a real store file rather than write one from nothing
  // Where the bytes are written. A non-zero offset leaves the start of the file intact.
  std::streamoff offset;
  std::string bytes;
};

class CorruptStoreTest : public StoreTest, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptStoreTest, IsMovedAsideWithItsJournalAndReplacedByAFreshStore) {
  const auto& corruption = GetParam();
  // For a real store, a usable file is created and closed before it is damaged. Otherwise only the
  // directory exists and writeFile creates the file.
  if (corruption.startFromRealStore) {
    auto store = Store::open(storeFile());
    expectUsable(store);
  } else {
    std::filesystem::create_directories(storeFile().parent_path());
  }
  writeFile(storeFile(), corruption.bytes, corruption.offset);
  // A stale journal is placed next to the file to check that it is moved aside with the file and
  // not replayed into the fresh store.
  writeFile(storeFile().string() + "-wal", "stale journal");
  // The damaged bytes are read before open so the moved copy can be compared byte for byte.
  const auto damaged = testing::readText(storeFile());
  testing::CapturedRemoteLog capture;

  auto store = Store::open(storeFile());

  EXPECT_TRUE(store->isPersistent());
  expectUsable(store);
  auto copies = corruptCopies(storeFile().parent_path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(testing::readText(copies[0]), damaged);
  // The copy's journal takes the copy's name plus "-wal".
  EXPECT_EQ(testing::readText(copies[0].string() + "-wal"), "stale journal");
  EXPECT_TRUE(capture.contains("was unreadable"));
}

// 100 skips SQLite's 100-byte file header, so the 200 bytes land in page 1, which holds the
// schema, while the header still reads as a database.
INSTANTIATE_TEST_SUITE_P(Store, CorruptStoreTest,
                         ::testing::Values(CorruptCase{"NotADatabase", false, 0, std::string(4096, 'x')},
                                           CorruptCase{"DamagedSchemaPage", true, 100,
                                                       std::string(200, '\xff')}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StoreTest, RepeatedDamageKeepsOnlyTheTwoNewestCopiesWithTheirJournals) {
  // More rounds than fit in one second: copies made in the same second are told apart (and
  // ordered) by a number, and "-10" comes after "-9".
  constexpr int kRounds = 12;
  std::filesystem::create_directories(storeFile().parent_path());
  // Each round fills its damage with its own letter ('A' in round 0, 'L' in round 11), so a copy's
  // content shows which round produced it.
  auto damageOf = [](int round) { return std::string(4096, static_cast<char>('A' + round)); };
  auto journalOf = [](int round) { return "stale journal " + std::to_string(round); };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // From round 1 on, this overwrites the fresh store left by the previous open, so every round
    // starts from an unreadable file.
    writeFile(storeFile(), damageOf(round));  // over the header: the file is no database any more
    writeFile(storeFile().string() + "-wal", journalOf(round));

    auto store = Store::open(storeFile());
    EXPECT_TRUE(store->isPersistent());
    // Closing before listing copies keeps the fresh store's own files from being mistaken for
    // leftovers.
    store.reset();

    std::set<int> kept;
    for (const auto& copy : corruptCopies(storeFile().parent_path())) {
      // Each copy is matched against every round so far. In round 3 the expected set is {2, 3},
      // the two newest.
      for (int made = 0; made <= round; ++made) {
        if (testing::readText(copy).starts_with(damageOf(made))) {
          kept.insert(made);
          EXPECT_EQ(testing::readText(copy.string() + "-wal"), journalOf(made)) << copy;
        }
      }
    }
    EXPECT_EQ(kept, (round == 0 ? std::set<int>{0} : std::set<int>{round - 1, round}));
    // Equal sizes mean no copy was left unmatched, so an older copy that outlived its removal
    // would fail here.
    EXPECT_EQ(corruptCopies(storeFile().parent_path()).size(), kept.size());
  }
  // Nothing of the deleted copies is left behind: only the store's files and the kept copies'.
  auto copies = corruptCopies(storeFile().parent_path());
  for (const auto& entry : std::filesystem::directory_iterator(storeFile().parent_path())) {
    auto name = entry.path().filename().string();
    // Names starting with the store's name plus "-" are the live store's side files, such as -wal
    // and -shm.
    bool known = name.starts_with(storeFile().filename().string() + "-") || name == storeFile().filename();
    for (const auto& copy : copies) known = known || name.starts_with(copy.filename().string());
    EXPECT_TRUE(known) << name << " was left behind";
  }
}

struct UnusableCase {
  const char* name;
  // The flag is checked against geteuid() so these cases are skipped when running as root.
  bool needsPermissions;  // relies on file permissions, which root ignores
  void (*prepare)(const std::filesystem::path& sqliteDirectory);
};

class UnusableStoreTest : public StoreTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableStoreTest, FallsBackToAnInMemoryStoreAndSaysSoRemotely) {
  if (GetParam().needsPermissions && geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  // The directory is prepared before shared() so the very first open meets it.
  GetParam().prepare(directory.path() / "SQLite");
  testing::CapturedRemoteLog capture;

  auto store = Store::shared();

  EXPECT_FALSE(store->isPersistent());
  // An empty fileURL tells callers the store is in memory.
  EXPECT_TRUE(store->fileURL().empty());
  // The in-memory store still gets the full schema, so reads and writes work as they do on disk.
  EXPECT_EQ(store->schemaVersion().value(), Store::migrations().back().version);
  expectUsable(store);
  EXPECT_TRUE(capture.contains("App Error"));
  EXPECT_TRUE(capture.contains("could not be opened at " + storeFile().string()));
  EXPECT_EQ(Store::shared(), store);  // the in-memory store stays for the life of the process
}

INSTANTIATE_TEST_SUITE_P(
    Store, UnusableStoreTest,
    ::testing::Values(UnusableCase{"DirectoryPathIsAFile", false,
                                   [](const std::filesystem::path& sqlite) {
                                     writeFile(sqlite, "not a directory");
                                   }},
                      UnusableCase{"DirectoryNotWritable", true,
                                   [](const std::filesystem::path& sqlite) {
                                     std::filesystem::create_directories(sqlite);
                                     // Owner read and execute but no write, so no file can be
                                     // created inside.
                                     std::filesystem::permissions(sqlite, std::filesystem::perms(0500));
                                   }},
                      UnusableCase{"FileReadOnly", true,
                                   [](const std::filesystem::path& sqlite) {
                                     // The returned store is dropped at the end of this statement,
                                     // so the file is closed before it is made read-only.
                                     Store::open(sqlite / "Pulsegram-SQLite.sqlite");
                                     std::filesystem::permissions(sqlite / "Pulsegram-SQLite.sqlite",
                                                                  std::filesystem::perms(0400));
                                   }},
                      UnusableCase{"CorruptFileInDirectoryNotWritable", true,
                                   [](const std::filesystem::path& sqlite) {
                                     std::filesystem::create_directories(sqlite);
                                     writeFile(sqlite / "Pulsegram-SQLite.sqlite", std::string(4096, 'x'));
                                     // The file is unreadable, and the directory allows neither
                                     // moving it aside nor creating a fresh store.
                                     std::filesystem::permissions(sqlite, std::filesystem::perms(0500));
                                   }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StoreTest, FetchFiltersSortsAndLimits) {
  auto store = Store::open(storeFile());
  UnitOfWork context(store);
  // Insertion order b, a, c, a, followed below by one user with no userId.
  for (const char* id : {"b", "a", "c", "a"}) context.insert(user(id));
  context.insert(UserRow{0, UserRow::authenticatedLoginMechanism, std::nullopt});
  ASSERT_TRUE(context.save().ok());

  auto ids = [&](const FetchRequest& request) {
    std::vector<std::string> result;
    auto users = store->getManagedObjects<UserRow>(request);
    EXPECT_TRUE(users.ok());
    if (users.ok()) {
      for (const auto& found : users.value()) result.push_back(found.userId.value_or("-"));
    }
    return result;
  };
  using Ids = std::vector<std::string>;
  // The fields are predicates, sort keys, ascending and limit. A limit of 0 returns every row.
  EXPECT_EQ(ids({}), (Ids{"b", "a", "c", "a", "-"}));  // no sort keys: insertion order
  // The NULL userId ("-") sorts first when ascending, as NULL does in SQLite.
  EXPECT_EQ(ids({{}, {"userId"}, true, 0}), (Ids{"-", "a", "a", "b", "c"}));
  EXPECT_EQ(ids({{}, {"userId"}, false, 2}), (Ids{"c", "b"}));
  // Without sort keys, matches keep insertion order, so the second "a" stays after "c".
  EXPECT_EQ(ids({{Predicate::in("userId", std::vector<std::string>{"a", "c"})}, {}, true, 0}),
            (Ids{"a", "c", "a"}));
  // Comparing with nullptr selects only the row whose userId is NULL.
  EXPECT_EQ(ids({{Predicate::equals("userId", nullptr)}, {}, true, 0}), (Ids{"-"}));
  // Both predicates must hold, which leaves the two guest rows with userId "a".
  EXPECT_EQ(ids({{Predicate::equals("loginMechanism", std::string("GUEST")),
                  Predicate::equals("userId", std::string("a"))},
                 {},
                 true,
                 0}),
            (Ids{"a", "a"}));
  EXPECT_EQ(store->count<UserRow>({Predicate::equals("userId", std::string("a"))}).value(), 2u);

  auto badSort = store->getManagedObjects<UserRow>({{}, {"nickname"}, true, 0});
  ASSERT_FALSE(badSort.ok());
  // The error names the unknown attribute, so a bad sort key can be traced from the message.
  EXPECT_NE(badSort.error().localizedDescription.find("nickname"), std::string::npos);
  EXPECT_FALSE(store->count<UserRow>({Predicate::equals("nickname", nullptr)}).ok());
}

TEST_F(StoreTest, EveryEntityRoundTripsItsAttributes) {
  auto store = Store::open(storeFile());
  const platform::TimePoint start{std::chrono::microseconds{1'700'000'000'123'456}};
  SessionRow session{0, "app", start + std::chrono::seconds(5), true, "s1", start, 5.25};
  // A default-constructed row checks that empty and null attributes survive the round trip.
  SessionRow empty{};
  ClientRow client{0, "access", "app", "refresh", std::map<std::string, std::string>{{"k", "v"}, {"ü", ""}}};
  // The explicit length keeps the bytes after the embedded NUL, which a plain C-string constructor
  // would cut off.
  RequestRow request{0, "ID-1", start, std::string("archive\0with\xff bytes", 20)};
  UnitOfWork context(store);
  context.insert(session);
  context.insert(empty);
  context.insert(client);
  context.insert(request);
  ASSERT_TRUE(context.save().ok());
  store.reset();
  // Reopening means the values below come from the file, not from anything the first connection
  // holds.
  store = Store::open(storeFile());

  auto sessions = store->getManagedObjects<SessionRow>().value();
  ASSERT_EQ(sessions.size(), 2u);
  // The store assigns rowIds, so they are copied from what was read and every other attribute is
  // compared. This relies on rows coming back in insertion order.
  session.rowId = sessions[0].rowId;
  empty.rowId = sessions[1].rowId;
  EXPECT_EQ(sessions[0], session);
  EXPECT_EQ(sessions[1], empty);
  auto clients = store->getManagedObjects<ClientRow>().value();
  ASSERT_EQ(clients.size(), 1u);
  client.rowId = clients[0].rowId;
  EXPECT_EQ(clients[0], client);
  auto requests = store->getManagedObjects<RequestRow>().value();
  ASSERT_EQ(requests.size(), 1u);
  request.rowId = requests[0].rowId;
  EXPECT_EQ(requests[0], request);
}

TEST_F(StoreTest, ASaveIsAllOrNothingAndAFailedSaveReturnsTheError) {
  auto store = Store::open(storeFile());
  // Cap the file at its current size: any write that needs a new page fails as on a full disk.
  ASSERT_TRUE(store->executeForTesting("PRAGMA max_page_count = 1").ok());
  // The counter is shared with the observer through a shared_ptr and is atomic in case the
  // observer runs on another thread.
  auto saves = std::make_shared<std::atomic<int>>(0);
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, store.get(), nullptr, [saves](const platform::Notification&) { ++*saves; });

  UnitOfWork context(store);
  context.insert(user("small"));
  // 256 KiB needs new pages, which the page cap forbids, so the save fails.
  context.insert(RequestRow{0, "ID", platform::now(), std::string(256 * 1024, 'r')});
  auto saved = context.save();

  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().domain, "PulsegramStoreErrorDomain");
  // SQLite's extended result codes keep the primary code in the low byte, so masking with 0xff
  // leaves SQLITE_FULL.
  EXPECT_EQ(saved.error().code & 0xff, SQLITE_FULL);
  // A failed save drops the context's pending changes, so they aren't retried by the next save.
  EXPECT_FALSE(context.hasChanges());
  // The small user also failed to arrive, which shows the save is all or nothing and not row by
  // row.
  EXPECT_EQ(store->count<UserRow>().value(), 0u);
  EXPECT_EQ(store->count<RequestRow>().value(), 0u);
  EXPECT_EQ(saves->load(), 0);

  ASSERT_TRUE(store->executeForTesting("PRAGMA max_page_count = 1000000").ok());
  expectUsable(store);
  // The first successful save after the cap is lifted posts exactly one notification.
  EXPECT_EQ(saves->load(), 1);
}

TEST_F(StoreTest, DidSaveIsPostedBySavesThatChangeRowsWithTheChangedEntityNames) {
  auto store = Store::open(storeFile());
  struct Seen {
    // The observer may run on another thread from the one that reads the list at the end of the
    // test.
    std::mutex mutex;  // guards notifications
    std::vector<platform::Notification> notifications;
  };
  auto seen = std::make_shared<Seen>();
  platform::NotificationCenter::defaultCenter().addObserver(
      Store::didSaveNotification, store.get(), nullptr, [seen](const platform::Notification& notification) {
        std::lock_guard lock(seen->mutex);
        seen->notifications.push_back(notification);
      });

  UnitOfWork context(store);
  context.insert(user("u"));
  context.insert(ClientRow{0, std::nullopt, "app", std::nullopt, std::nullopt});
  // An empty predicate list on an empty table deletes nothing, so DBSession is absent from
  // changedEntities.
  context.deleteObjects<SessionRow>({});
  auto summary = context.save();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary.value().inserted, 2u);
  // Entities are listed in the order they were first changed.
  EXPECT_EQ(summary.value().changedEntities, (std::vector<std::string>{"DBUser", "DBAnalyticsClient"}));

  // A delete that matches no row still succeeds, but adds no entity and posts no notification.
  context.deleteObjects<UserRow>({Predicate::equals("userId", std::string("nobody"))});
  ASSERT_TRUE(context.save().ok());  // changes nothing: no notification
  ASSERT_TRUE(context.save().ok());  // nothing to save at all

  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->notifications.size(), 1u);
  EXPECT_EQ(seen->notifications[0].sender, store.get());
  // userInfo carries the same list as a JSON array.
  EXPECT_EQ(seen->notifications[0].userInfo["changedEntities"],
            nlohmann::json::array({"DBUser", "DBAnalyticsClient"}));
}

TEST_F(StoreTest, UpdateRewritesTheObjectWithTheSameRowId) {
  auto store = Store::open(storeFile());
  UnitOfWork context(store);
  context.insert(user("one"));
  context.insert(user("two"));
  ASSERT_TRUE(context.save().ok());
  auto users = store->getManagedObjects<UserRow>().value();
  users[0].loginMechanism = UserRow::authenticatedLoginMechanism;
  context.update(users[0]);
  // rowId 999 matches no row, so this update is neither counted nor turned into an insert.
  context.update(UserRow{999, "X", "gone"});  // no such row: changes nothing
  auto summary = context.save();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary.value().updated, 1u);
  auto after = store->getManagedObjects<UserRow>().value();
  ASSERT_EQ(after.size(), 2u);
  // Both rows come back in insertion order: the first carries the new login mechanism and the
  // second is unchanged.
  EXPECT_EQ(after[0], users[0]);
  EXPECT_EQ(after[1], users[1]);
}

}  // namespace
}  // namespace pulsegram
