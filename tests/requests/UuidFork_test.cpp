#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/Uuid.h"

namespace pulsegram {
namespace {

// Every request's idempotency id is a new UUID. Random bytes drawn ahead of time must not be
// handed out by both sides of a fork, or a parent and its child would send the same ids.
TEST(UuidForkTest, AForkedChildDrawsOtherUuidsThanItsParent) {
  constexpr int kCount = 8;
  ASSERT_EQ(platform::newUuidString().size(), 36u);  // the parent has random bytes in hand
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::string all;
    for (int i = 0; i < kCount; ++i) all += platform::newUuidString();
    auto written = write(fds[1], all.data(), all.size());
    _exit(written == static_cast<ssize_t>(all.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string fromChild;
  char buffer[512];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
    fromChild.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(fromChild.size(), 36u * kCount);

  std::set<std::string> ids;
  for (int i = 0; i < kCount; ++i) ids.insert(platform::newUuidString());
  for (int i = 0; i < kCount; ++i) ids.insert(fromChild.substr(static_cast<std::size_t>(i) * 36, 36));
  EXPECT_EQ(ids.size(), 2u * kCount);
}

}  // namespace
}  // namespace pulsegram
