// What the queue does with its store: damaged rows, a killed process, a corrupt or failing file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>

#include "queue/QueueFixture.h"
#include "store/UnitOfWork.h"

// SQL here names the tables as stored (DBRequestBuffer, ...): every store written so far keeps
// those names.

extern char** environ;

namespace pulsegram::queuetest {
namespace {

// The parent test sets this variable to its own temporary directory. The child test skips when the
// variable is absent, so an ordinary run of the suite never performs the child's work.
constexpr const char* kChildDirectoryVariable = "PULSEGRAM_QUEUE_CHILD_DIRECTORY";
// The parent expects exactly this many rows after the kill, this many deliveries, and this many
// distinct sequence numbers.
constexpr int kChildRequests = 150;

// The test writes 102 undecodable rows straight into the store, next to three good requests. After
// one tick, only the good requests go out, in age order, and no row is left behind, so the damaged
// rows were deleted rather than retried.
TEST_F(QueueTest, UndecodableRowsAreDeletedWithARemoteLineAndTheirNeighboursStillGo) {
  openQueue();
  // More damaged rows than one run fetches, all older than the good ones but the first: left in
  // place they would fill every batch.
  UnitOfWork context(store_);
  // These rows use times timeOf(1) through timeOf(101). Together with "damaged-last", that makes
  // 102 rows no fetch can decode.
  for (int i = 0; i < 101; ++i) {
    context.insert(RequestRow{0, "damaged-" + std::to_string(i), timeOf(1 + i), "not an archive"});
  }
  // The payload is readable JSON, but it is still undecodable, and it must be deleted like the
  // others, because the test later expects zero stored rows.
  context.insert(RequestRow{0, "damaged-last", timeOf(250), R"({"api":"logEvents"})"});
  ASSERT_TRUE(context.save());
  storeSequence({0, 200, 300}, 102);

  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(deliveredCount(3));
  EXPECT_EQ(worker_->sent(), (std::vector<int>{0, 200, 300}));
  EXPECT_EQ(storedRows(), 0u);
  // The remote log line arrives asynchronously, so the test polls for it instead of checking once.
  EXPECT_TRUE(testing::waitUntil([&] { return remoteLog_->contains("could not be decoded"); }));
}

// The trigger makes every insert abort, and the server answers 500, so the requests can live only
// in memory until the store accepts writes again.
TEST_F(QueueTest, RequestsTheStoreRefusesAreKeptInMemorySentAndStoredOnceItWorksAgain) {
  collector_->setReply("logEvents", Reply::json({{"status", "ERROR"}}, 500));
  openQueue();
  ASSERT_TRUE(store_->executeForTesting(
      "CREATE TRIGGER refuse BEFORE INSERT ON DBRequestBuffer BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  // Passing false means the request is not sent at once. It waits for the tick, as the scheduling
  // tests show.
  enqueue({{"seq", 0}}, false, timeOf(0));
  enqueue({{"seq", 1}}, false, timeOf(1));
  // storedCount reaches 2 while the file holds no rows, so that count includes requests kept in
  // memory.
  ASSERT_TRUE(testing::waitUntil([&] { return queue_->storedCount() == 2; }));
  EXPECT_EQ(storedRows(), 0u);
  EXPECT_TRUE(testing::waitUntil([&] { return remoteLog_->contains("Could not store queued requests"); }));

  clock_->advance(RequestQueue::kTickInterval);  // sent from memory, refused by the server
  ASSERT_TRUE(deliveredCount(2));
  EXPECT_EQ(queue_->storedCount(), 2u);
  EXPECT_EQ(storedRows(), 0u);

  ASSERT_TRUE(store_->executeForTesting("DROP TRIGGER refuse;"));
  clock_->advance(RequestQueue::kFirstBackoff);  // written to the file before the retry
  ASSERT_TRUE(deliveredCount(4));
  EXPECT_EQ(storedRows(), 2u);

  collector_->resetReplies();
  // Two runs have now failed, so the back-off has doubled to twice the first wait before the next
  // run.
  clock_->advance(2 * RequestQueue::kFirstBackoff);
  ASSERT_TRUE(deliveredCount(6));
  EXPECT_EQ(queue_->storedCount(), 0u);
  EXPECT_EQ(storedRows(), 0u);
  // Each sequence number arrived three times: once from memory, once after being written to the
  // file, and once when it was accepted.
  auto arrived = arrivedSequence(*collector_);
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), 0), 3);
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), 1), 3);
}

// The name is printed by PrintTo and becomes the test-name suffix. The damage function prepares
// the store path before the queue opens it.
struct DamagedStoreCase {
  const char* name;
  std::function<void(const std::filesystem::path& file)> damage;
};

void PrintTo(const DamagedStoreCase& value, std::ostream* stream) { *stream << value.name; }

// The stream opens read-write so that bytes outside the range survive. If the file does not exist
// yet, that mode fails, and the stream falls back to creating it.
void writeBytes(const std::filesystem::path& file, std::size_t offset, std::size_t count, char fill) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!stream) stream.open(file, std::ios::out | std::ios::binary);
  stream.seekp(static_cast<std::streamoff>(offset));
  std::string bytes(count, fill);
  // Every seventh byte is replaced by the low byte of i*31, so the written span is not uniform.
  // For example, i=7 gives 217, and i=14 gives 434, which truncates to 178.
  for (std::size_t i = 0; i < count; i += 7) bytes[i] = static_cast<char>(i * 31);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Leaves a store file holding a few hundred requests, closed cleanly.
void storeSomeRequests(const std::filesystem::path& file) {
  auto store = Store::open(file);
  RequestStore buffer(store);
  for (int i = 0; i < 300; ++i) {
    // The 200-character padding and 300 rows make the file extend well past its first 4096 bytes.
    // Sequence values start at 1000, so they never collide with the 0 to 2 that the damage test
    // enqueues.
    auto made = FrozenRequest::make(TestTask({{"seq", 1000 + i}, {"padding", std::string(200, 'x')}}));
    // std::get throws if make returned its other alternative, which ends the helper with a test
    // failure.
    const auto& record = std::get<FrozenRequest::Pointer>(made);
    ASSERT_TRUE(
        buffer.add({0, record->idempotencyId(), record->loggedAtTime(), record->encode()}, "logEvents"));
  }
  // A TRUNCATE checkpoint copies the write-ahead log into the main file and empties the log, so
  // the rows sit in the file that the damage functions then alter.
  ASSERT_TRUE(store->executeForTesting("PRAGMA wal_checkpoint(TRUNCATE);"));
}

class DamagedStoreTest : public QueueTest, public ::testing::WithParamInterface<DamagedStoreCase> {};

TEST_P(DamagedStoreTest, QueueStillDelivers) {
  auto file = Store::SQLiteFileURL();
  std::filesystem::create_directories(file.parent_path());
  GetParam().damage(file);
  openQueue();
  for (int seq = 0; seq < 3; ++seq) enqueue({{"seq", seq}});
  auto newOnesArrived = [&] {
    auto arrived = arrivedSequence(*collector_);
    std::set<int> seen(arrived.begin(), arrived.end());
    // The set ignores repeated arrivals, so the sum reaches 3 only once each of 0, 1 and 2 has
    // arrived at least once.
    return seen.count(0) + seen.count(1) + seen.count(2) == 3;
  };
  ASSERT_TRUE(testing::waitUntil(newOnesArrived, 30s));
  EXPECT_TRUE(queue_->waitUntilIdle(30s));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStoreTest,
                         ::testing::Values(DamagedStoreCase{"Garbage",
                                                            [](const std::filesystem::path& file) {
                                                              // No store exists yet, so the file is created
                                                              // holding 8192 patterned bytes and no valid header.
                                                              writeBytes(file, 0, 8192, 'g');
                                                            }},
                                           DamagedStoreCase{"TruncatedHeader",
                                                            [](const std::filesystem::path& file) {
                                                              storeSomeRequests(file);
                                                              // Keeping only 40 bytes cuts the file inside
                                                              // SQLite's 100-byte database header.
                                                              std::filesystem::resize_file(file, 40);
                                                            }},
                                           DamagedStoreCase{"DamagedPages",
                                                            [](const std::filesystem::path& file) {
                                                              storeSomeRequests(file);
                                                              auto size = std::filesystem::file_size(file);
                                                              // The first 4096 bytes are kept, and everything
                                                              // after them is overwritten with the
                                                              // zero-and-pattern bytes.
                                                              writeBytes(file, 4096, size - 4096, '\0');
                                                            }},
                                           DamagedStoreCase{"DirectoryInTheWay",
                                                            [](const std::filesystem::path& file) {
                                                              // A directory now sits at the store's path, so the
                                                              // store cannot be opened there as a file.
                                                              std::filesystem::create_directories(file);
                                                            }}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Runs only as the child process of the test below: stores requests that can't be sent (the
// base URLs name a closed port), says so with a marker file and waits to be killed.
TEST(QueueChildProcess, StoreRequestsThenWaitToBeKilled) {
  const char* directory = std::getenv(kChildDirectoryVariable);
  if (!directory) GTEST_SKIP() << "runs only as a child process of StoredRequestsSurviveAKilledProcess";
  // Store::SQLiteFileURL now resolves inside the directory the parent will reopen.
  platform::setApplicationSupportDirectory(directory);
  testing::CapturedRemoteLog remote;
  ClosedPort closed;
  ASSERT_TRUE(setBaseURLs(allAt(closed.baseUrl())));
  auto store = Store::open(Store::SQLiteFileURL());
  auto buffer = std::make_shared<RequestStore>(store);
  auto queue = RequestQueue::create(std::make_shared<HttpDeliveryWorker>(), buffer);
  std::vector<int> seqs(kChildRequests);
  std::iota(seqs.begin(), seqs.end(), 0);
  // The fixed seed 11 makes enqueue order differ from age order. Times are epoch plus seq
  // milliseconds, so age order is seq order.
  std::shuffle(seqs.begin(), seqs.end(), std::mt19937(11));
  auto epoch = platform::TimePoint{std::chrono::seconds{1'500'000'000}};
  for (int seq : seqs) {
    TestTask task({{"seq", seq}}, epoch + std::chrono::milliseconds(seq));
    ASSERT_TRUE(queue->enqueue(task, true).ok());
  }
  // Sending fails against the closed port, so the test waits up to 60 s until all requests are
  // rows in the file.
  ASSERT_TRUE(testing::waitUntil([&] { return buffer->count().value() == kChildRequests; }, 60s));
  auto marker = std::filesystem::path(directory) / "stored";
  // The marker is written under a temporary name and then renamed, so the parent never sees a
  // marker that exists but is only partly written.
  std::ofstream(marker.string() + ".tmp") << kChildRequests;
  std::filesystem::rename(marker.string() + ".tmp", marker);
  // The predicate is always false, so this just sleeps 120 s for the parent's SIGKILL. Reaching
  // FAIL means no kill came.
  testing::waitUntil([] { return false; }, 120s);
  FAIL() << "was not killed";
}

TEST_F(QueueTest, StoredRequestsSurviveAKilledProcessAndGoOutOldestFirstOnce) {
  auto log = directory_.path() / "child.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to child.log, and stderr is duplicated onto it. The log is printed
  // only if the child never stores its requests.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Running /proc/self/exe re-runs this same test binary, and the filter limits it to the child
  // test.
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=QueueChildProcess.StoreRequestsThenWaitToBeKilled";
  std::vector<char*> argv = {program.data(), filter.data(), nullptr};
  std::vector<std::string> variables = {std::string(kChildDirectoryVariable) + "=" +
                                        directory_.path().string()};
  std::vector<char*> envp;
  // The child receives the parent's whole environment plus the directory variable. The vector
  // stores pointers, so the strings in `variables` must outlive the posix_spawn call.
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  auto marker = directory_.path() / "stored";
  // The child is killed whether or not the marker appeared, so it never outlives a failed wait.
  bool stored = testing::waitUntil([&] { return std::filesystem::exists(marker); }, 90s);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(stored) << "the child never stored its requests; its output:\n"
                      << std::string(std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {});
  // This checks that the child ended by SIGKILL rather than by exiting, which would mean it failed
  // or was never killed in time.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  openQueue();
  EXPECT_EQ(storedRows(), static_cast<std::size_t>(kChildRequests));
  clock_->advance(RequestQueue::kTickInterval);
  ASSERT_TRUE(deliveredCount(kChildRequests));
  EXPECT_EQ(storedRows(), 0u);
  auto arrived = arrivedSequence(*collector_);
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kChildRequests));
  EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()).size(), arrived.size()) << "a request went twice";
  std::vector<int> oldestFirst(kChildRequests);
  std::iota(oldestFirst.begin(), oldestFirst.end(), 0);
  // The requests were enqueued shuffled, yet they were sent as 0 through 149.
  EXPECT_EQ(worker_->sent(), oldestFirst);
  // Arrival order may overlap by up to seven positions. For example, arrival 0 can be any seq from
  // 0 to 7.
  for (std::size_t k = 0; k < arrived.size(); ++k) EXPECT_LE(arrived[k], static_cast<int>(k + 7));
}

}  // namespace
}  // namespace pulsegram::queuetest
