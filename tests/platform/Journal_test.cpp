#include "platform/Journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace pulsegram::platform {
namespace {

using namespace std::chrono_literals;

// Records in these tests carry "<writer>:<number>" as text, so order and identity can be checked.
bool appendText(Journal& journal, std::uint8_t kind, const std::string& text) {
  return journal.append(kind, text.size(),
                        [&](std::byte* out) { std::memcpy(out, text.data(), text.size()); });
}

struct Read {
  std::uint8_t kind;
  std::string text;
};

// Reads every record that is ready from `from` on, releasing as it goes; returns them and
// leaves `from` after the last.
std::vector<Read> drain(Journal& journal, JournalPosition& from, bool release = true) {
  std::vector<Read> records;
  while (auto record = journal.next(from)) {
    records.push_back({record->kind, std::string(reinterpret_cast<const char*>(record->payload.data()),
                                                 record->payload.size())});
    from = record->next;
    if (release) journal.release(from);
  }
  return records;
}

std::vector<std::string> reports(const std::shared_ptr<std::vector<std::string>>& lines,
                                 const std::shared_ptr<std::mutex>& mutex) {
  std::lock_guard lock(*mutex);
  return *lines;
}

class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<Journal> open() {
    return Journal::open(directory_.path() / "Journal",
                         [lines = lines_, mutex = mutex_](const std::string& line) {
                           std::lock_guard lock(*mutex);
                           lines->push_back(line);
                         });
  }
  std::vector<std::string> reported() const { return reports(lines_, mutex_); }
  std::vector<std::filesystem::path> files(const std::string& extension) const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.path() / "Journal")) {
      if (entry.path().extension() == extension) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  testing::TemporaryDirectory directory_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

TEST_F(JournalTest, RecordsComeBackInOrderWithTheirKindsAcrossSegmentsAndConsumedSegmentsGo) {
  auto journal = open();
  ASSERT_TRUE(journal->isAvailable());
  // About 4 KiB each: a few hundred cross several segments.
  const std::string filler(4000, 'x');
  constexpr int kRecords = 800;
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_TRUE(appendText(*journal, static_cast<std::uint8_t>(1 + i % 3), std::to_string(i) + ":" + filler));
  }
  EXPECT_GT(files(".seg").size(), 2u);
  auto from = journal->begin();
  auto records = drain(*journal, from);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(records[i].kind, 1 + i % 3);
    EXPECT_EQ(records[i].text, std::to_string(i) + ":" + filler);
  }
  EXPECT_GE(from, journal->end());
  // Only the current segment and the spares are left.
  EXPECT_TRUE(testing::waitUntil([&] { return files(".seg").size() <= 1 + Journal::kSpareSegments; }));
  EXPECT_TRUE(reported().empty());
}

TEST_F(JournalTest, ManyThreadsEachKeepTheirOrderAndEveryRecordIsReadOnce) {
  auto journal = open();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Sizes vary so that reservations straddle segment ends in every way.
        std::string text = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i % 300, 'y');
        // An append finds no segment ready when the niced maintainer is starved (a loaded
        // machine); the caller then keeps the record elsewhere. Here it tries again, in order.
        ASSERT_TRUE(testing::waitUntil([&] { return appendText(*journal, 1, text); }, 30s));
      }
    });
  }
  // Read while they write, as the library does.
  std::vector<int> lastSeen(kThreads, -1);
  std::size_t total = 0;
  auto from = journal->begin();
  std::thread reader([&] {
    while (total < kThreads * kPerThread) {
      for (const auto& record : drain(*journal, from)) {
        auto colon = record.text.find(':');
        int thread = std::stoi(record.text.substr(0, colon));
        int number = std::stoi(record.text.substr(colon + 1));
        EXPECT_EQ(number, lastSeen[thread] + 1) << "thread " << thread;
        lastSeen[thread] = number;
        ++total;
      }
      journal->trim(from);
      journal->waitForRecords(from, 50ms);
      if (!writing && total < kThreads * kPerThread && !journal->next(from)) break;
    }
  });
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(lastSeen[t], kPerThread - 1);
}

TEST_F(JournalTest, WhatWasNotReleasedIsReadAgainByTheNextJournalOnTheDirectory) {
  std::vector<std::string> expected;
  {
    auto journal = open();
    for (int i = 0; i < 600; ++i)
      ASSERT_TRUE(appendText(*journal, 2, std::to_string(i) + std::string(3000, 'z')));
    // The first 100 are consumed and released; the rest are left for the next process.
    auto from = journal->begin();
    for (int i = 0; i < 100; ++i) {
      auto record = journal->next(from);
      ASSERT_TRUE(record);
      from = record->next;
    }
    journal->release(from);
    for (int i = 100; i < 600; ++i) expected.push_back(std::to_string(i) + std::string(3000, 'z'));
    // A later consumer resumes from the position it stored with what it consumed.
    std::ofstream(directory_.path() / "position") << from.segment << " " << from.offset;
  }
  auto journal = open();
  JournalPosition from;
  std::ifstream(directory_.path() / "position") >> from.segment >> from.offset;
  ASSERT_TRUE(appendText(*journal, 3, "after the restart"));
  auto records = drain(*journal, from);
  ASSERT_EQ(records.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(records[i].text, expected[i]) << i;
  EXPECT_EQ(records.back().text, "after the restart");
  EXPECT_EQ(records.back().kind, 3);
}

// Damage in a segment left behind: a record whose commit word is missing (its writer died) or
// whose bytes changed is skipped, and the records after it are still read.
TEST_F(JournalTest, IncompleteAndDamagedRecordsAreSkippedAndTheirNeighboursRead) {
  {
    auto journal = open();
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(appendText(*journal, 1, "record " + std::to_string(i) + " ......"));
  }
  auto segments = files(".seg");
  ASSERT_FALSE(segments.empty());
  {
    std::fstream file(segments.front(), std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    auto first = bytes.find("record 1");
    auto second = bytes.find("record 3");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    // Record 1: its commit word (16 bytes before the payload) never written.
    file.seekp(static_cast<std::streamoff>(first - 16));
    file.write("\0\0\0\0", 4);
    // Record 3: one payload byte changed.
    file.seekp(static_cast<std::streamoff>(second + 7));
    file.write("#", 1);
  }
  auto journal = open();
  auto from = journal->begin();
  auto records = drain(*journal, from);
  std::vector<std::string> texts;
  for (const auto& record : records) texts.push_back(record.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"record 0 ......", "record 2 ......", "record 4 ......"}));
  auto lines = reported();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("damaged record"), std::string::npos) << lines[0];
}

TEST_F(JournalTest, LargePayloadsTravelInFilesOfTheirOwnThatGoOnceReleased) {
  const std::string large(Journal::kMaxInlinePayload * 3 + 17, 'L');
  {
    auto journal = open();
    ASSERT_TRUE(appendText(*journal, 1, "small before"));
    ASSERT_TRUE(appendText(*journal, 2, large));
    ASSERT_TRUE(appendText(*journal, 1, "small after"));
  }
  EXPECT_EQ(files(".rec").size(), 1u);
  auto journal = open();
  auto from = journal->begin();
  auto records = drain(*journal, from);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "small before");
  EXPECT_EQ(records[1].kind, 2);
  EXPECT_EQ(records[1].text, large);
  EXPECT_EQ(records[2].text, "small after");
  EXPECT_TRUE(files(".rec").empty());
}

TEST_F(JournalTest, AnUnusableDirectoryRefusesAppendsWithOneReport) {
  std::ofstream(directory_.path() / "Journal") << "a file where the directory should be";
  auto journal = open();
  EXPECT_FALSE(journal->isAvailable());
  EXPECT_FALSE(appendText(*journal, 1, "nowhere to go"));
  EXPECT_EQ(reported().size(), 1u);
}

// A child appends numbered records as fast as it can and publishes, in shared memory, how many
// appends have returned; it is killed at a random moment. Every record whose append returned is
// in the journal, exactly once, in order.
TEST_F(JournalTest, EveryAppendThatReturnedSurvivesTheProcessBeingKilled) {
  std::mt19937 random(std::random_device{}());
  for (int cycle = 0; cycle < 8; ++cycle) {
    auto* returned = static_cast<std::atomic<long>*>(
        mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(returned, MAP_FAILED);
    new (returned) std::atomic<long>(0);
    const auto directory = directory_.path() / "Journal";
    std::filesystem::remove_all(directory);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto journal = Journal::open(directory);
      for (long i = 0;; ++i) {
        std::string text = std::to_string(cycle) + ":" + std::to_string(i) + std::string(i % 200, '.');
        // No segment ready in time (a starved maintainer on a loaded machine): the caller would
        // keep the record elsewhere; here it tries again, so the numbers stay consecutive.
        while (!journal->append(1, text.size(),
                                [&](std::byte* out) { std::memcpy(out, text.data(), text.size()); }))
          std::this_thread::yield();
        returned->store(i + 1, std::memory_order_release);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));  // the moment of the kill
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const long appended = returned->load();
    munmap(returned, sizeof(std::atomic<long>));

    auto journal = open();
    auto from = journal->begin();
    long next = 0;
    for (const auto& record : drain(*journal, from)) {
      auto colon = record.text.find(':');
      ASSERT_EQ(record.text.substr(0, colon), std::to_string(cycle));
      long number = std::stol(record.text.substr(colon + 1));
      ASSERT_EQ(number, next) << "cycle " << cycle;
      ++next;
    }
    // The record being appended at the kill may or may not have made it.
    EXPECT_GE(next, appended) << "cycle " << cycle;
    EXPECT_LE(next, appended + 1) << "cycle " << cycle;
  }
}

// On a filesystem too small for another segment, appends fail once the current segment is full
// (so the caller keeps records elsewhere) and work again once there is room.
TEST_F(JournalTest, AFullDiskFailsAppendsWithoutCrashingAndRecovers) {
  const auto mountPoint = directory_.path() / "small";
  std::filesystem::create_directories(mountPoint);
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "can't mount a small filesystem here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  // Most of the space taken by something else.
  {
    std::ofstream filler(mountPoint / "filler", std::ios::binary);
    filler << std::string(3 * 1024 * 1024 - 200 * 1024, 'f');
  }
  std::vector<std::string> lines;
  std::mutex mutex;
  auto journal = Journal::open(mountPoint / "Journal", [&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  ASSERT_TRUE(journal->isAvailable());
  int appended = 0;
  const std::string text(1000, 'r');
  while (appended < 10000 && appendText(*journal, 1, text)) ++appended;
  EXPECT_LT(appended, 10000);
  EXPECT_GT(appended, 0);
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(lines.empty());
  }
  // Every appended record is readable; then room is made and appends work again.
  auto from = journal->begin();
  EXPECT_EQ(drain(*journal, from).size(), static_cast<std::size_t>(appended));
  std::filesystem::remove(mountPoint / "filler");
  EXPECT_TRUE(testing::waitUntil([&] { return appendText(*journal, 1, "room again"); }, 10s));
}

}  // namespace
}  // namespace pulsegram::platform
