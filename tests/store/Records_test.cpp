/*
 * Checks that the shared store holds at most one client record and one user record, and that the
 * writers replace that record whole instead of adding to it. `ClientRecordView` and
 * `UserRecordView` are checked against rows fetched directly from the store. The tests show that
 * the views keep a loaded copy in memory and that saves to the shared store update it. Saves to
 * another store do not reach the views. With several rows, a view picks the one with the greatest
 * key. Each test runs on the `StoreTest` fixture.
 */
#include <regex>
#include <thread>

#include "store/ClientRecordView.h"
#include "store/ClientRow.h"
#include "store/StoreFixture.h"
#include "store/UnitOfWork.h"
#include "store/UserRecordView.h"
#include "store/UserRow.h"

// SQL here names the tables as stored (DBUser, ...): every store written so far keeps those names.

namespace pulsegram {
namespace {

using testing::StoreTest;

// Reads the table directly rather than through the views, so a test can compare what is stored
// with what a view reports.
std::vector<UserRow> storedUsers() { return Store::shared()->getManagedObjects<UserRow>().value(); }
std::vector<ClientRow> storedClients() { return Store::shared()->getManagedObjects<ClientRow>().value(); }

TEST_F(StoreTest, WithNoRecordsTheAccessorsYieldNone) {
  EXPECT_FALSE(ClientRecordView::shared().client().has_value());
  EXPECT_FALSE(UserRecordView::shared().user().has_value());
}

TEST_F(StoreTest, ConfiguringTwiceLeavesOneClientRecordWithTheSecondAppId) {
  // Running the writer a second time must replace the first record rather than add one beside it.
  ASSERT_TRUE(ClientRow::initializeWith("first").ok());
  ASSERT_TRUE(ClientRow::initializeWith("second").ok());

  auto clients = storedClients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].appId, "second");
  // The replacement is a whole new record, so the tokens and device attributes of the first record
  // do not carry over.
  EXPECT_FALSE(clients[0].accessToken.has_value());
  EXPECT_FALSE(clients[0].refreshToken.has_value());
  EXPECT_FALSE(clients[0].deviceAttributesSent.has_value());
  EXPECT_EQ(ClientRecordView::shared().client(), clients[0]);
}

TEST_F(StoreTest, UserWritersReplaceTheRecordWhole) {
  // Guest ids are uppercase hexadecimal in groups of 8-4-4-4-12.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  ASSERT_TRUE(UserRow::initializeGuestUser().ok());
  auto guest = storedUsers();
  ASSERT_EQ(guest.size(), 1u);
  EXPECT_EQ(guest[0].loginMechanism, "GUEST");
  EXPECT_TRUE(std::regex_match(guest[0].userId.value_or(""), uuid));

  ASSERT_TRUE(UserRow::addAuthenticatedUser("host-user").ok());
  auto authenticated = storedUsers();
  ASSERT_EQ(authenticated.size(), 1u);
  EXPECT_EQ(authenticated[0].userId, "host-user");
  EXPECT_EQ(authenticated[0].loginMechanism, "AUTH");
  EXPECT_EQ(UserRecordView::shared().user(), authenticated[0]);

  ASSERT_TRUE(UserRow::initializeGuestUser().ok());
  auto newGuest = storedUsers();
  ASSERT_EQ(newGuest.size(), 1u);
  EXPECT_EQ(newGuest[0].loginMechanism, "GUEST");
  EXPECT_TRUE(std::regex_match(newGuest[0].userId.value_or(""), uuid));
  // Each call to the guest writer draws a fresh id; it never brings back the earlier guest.
  EXPECT_NE(newGuest[0].userId, guest[0].userId);
}

// Four threads each write 25 times, giving 100 client writes and 100 user writes; odd rounds write
// a guest and even rounds an authenticated user. Interleaved replacements must still end with one
// row per table that matches the view.
TEST_F(StoreTest, ConcurrentWritersStillLeaveExactlyOneRecordEach) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(ClientRow::initializeWith("app-" + std::to_string(t)).ok());
        EXPECT_TRUE(
            (i % 2 ? UserRow::initializeGuestUser() : UserRow::addAuthenticatedUser("u" + std::to_string(t)))
                .ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(storedClients().size(), 1u);
  EXPECT_EQ(storedUsers().size(), 1u);
  EXPECT_EQ(ClientRecordView::shared().client(), storedClients()[0]);
  EXPECT_EQ(UserRecordView::shared().user(), storedUsers()[0]);
}

TEST_F(StoreTest, AWriteOnAnotherThreadReachesTheAccessorsBeforeTheWriterReturns) {
  // Reading here loads the views while they are empty, so the later checks show that a write
  // updates a view that is already loaded.
  EXPECT_FALSE(ClientRecordView::shared().client().has_value());  // loaded (empty) before the write
  EXPECT_FALSE(UserRecordView::shared().user().has_value());

  std::thread writer([] {
    ASSERT_TRUE(ClientRow::initializeWith("app").ok());
    ASSERT_TRUE(UserRow::addAuthenticatedUser("someone").ok());
  });
  writer.join();

  ASSERT_TRUE(ClientRecordView::shared().client().has_value());
  EXPECT_EQ(ClientRecordView::shared().client()->appId, "app");
  ASSERT_TRUE(UserRecordView::shared().user().has_value());
  EXPECT_EQ(UserRecordView::shared().user()->userId, "someone");
}

TEST_F(StoreTest, AccessorsReadFromMemoryOnceLoaded) {
  ASSERT_TRUE(ClientRow::initializeWith("app").ok());
  ASSERT_TRUE(UserRow::initializeGuestUser().ok());
  auto client = ClientRecordView::shared().client();
  auto user = UserRecordView::shared().user();
  ASSERT_TRUE(client && user);

  // Without its tables the store can't answer any fetch; the accessors must not need it to.
  ASSERT_TRUE(Store::shared()->executeForTesting("DROP TABLE DBAnalyticsClient; DROP TABLE DBUser;").ok());

  EXPECT_EQ(ClientRecordView::shared().client(), client);
  EXPECT_EQ(UserRecordView::shared().user(), user);
}

// Three rows per table are inserted directly, without the writers. The greatest appId "c" and
// userId "z" win, although "a" and "k" were inserted last.
TEST_F(StoreTest, WithSeveralRecordsTheGreatestKeyWins) {
  UnitOfWork context(Store::shared());
  for (const char* appId : {"b", "c", "a"})
    context.insert(ClientRow{0, std::nullopt, appId, std::nullopt, {}});
  for (const char* userId : {"m", "z", "k"}) context.insert(UserRow{0, "AUTH", userId});
  ASSERT_TRUE(context.save().ok());

  EXPECT_EQ(ClientRecordView::shared().client()->appId, "c");
  EXPECT_EQ(UserRecordView::shared().user()->userId, "z");
}

TEST_F(StoreTest, SavesOfAnotherStoreDoNotReachTheAccessors) {
  ASSERT_TRUE(ClientRow::initializeWith("shared-app").ok());
  EXPECT_EQ(ClientRecordView::shared().client()->appId, "shared-app");

  // A store on a file of its own, separate from the shared one.
  auto other = Store::open(directory.path() / "host" / "host.sqlite");
  ASSERT_TRUE(ClientRow::initializeWith(other, "other-app").ok());

  EXPECT_EQ(ClientRecordView::shared().client()->appId, "shared-app");
}

TEST_F(StoreTest, DeviceAttributesSentAreSavedOnTheClientRecord) {
  const std::map<std::string, std::string> attributes{{"model", "x86_64"}, {"os", "Linux"}};
  // This call fails when there is no client record to update.
  EXPECT_FALSE(ClientRecordView::shared().setDeviceAttributesSent(attributes).ok());  // no client yet

  ASSERT_TRUE(ClientRow::initializeWith("app").ok());
  ASSERT_TRUE(ClientRecordView::shared().setDeviceAttributesSent(attributes).ok());
  EXPECT_EQ(ClientRecordView::shared().client()->deviceAttributesSent, attributes);

  // Closing the shared store drops the loaded copy, so the next read reopens the file and shows
  // what was persisted.
  Store::closeShared();  // as after a restart
  auto reloaded = ClientRecordView::shared().client();
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->appId, "app");
  EXPECT_EQ(reloaded->deviceAttributesSent, attributes);
}

TEST_F(StoreTest, AFailedWriterKeepsThePreviousRecord) {
  ASSERT_TRUE(UserRow::addAuthenticatedUser("before").ok());
  // The trigger aborts every insert into DBUser, so the writer fails partway through its
  // replacement.
  ASSERT_TRUE(Store::shared()
                  ->executeForTesting("CREATE TRIGGER refuse BEFORE INSERT ON DBUser "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());

  auto written = UserRow::addAuthenticatedUser("after");

  ASSERT_FALSE(written.ok());
  // SQLite's abort message reaches the caller in the error description.
  EXPECT_NE(written.error().localizedDescription.find("refused"), std::string::npos);
  auto users = storedUsers();
  ASSERT_EQ(users.size(), 1u);
  // The old row survives, so the delete that was part of the failed replacement is not kept
  // either.
  EXPECT_EQ(users[0].userId, "before");
  EXPECT_EQ(UserRecordView::shared().user()->userId, "before");
}

}  // namespace
}  // namespace pulsegram
