#include "platform/Uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace pulsegram::platform {
namespace {

// Bumped in a forked child, so that it never hands out random bytes its parent drew too.
std::atomic<unsigned> forkGeneration{0};

void noteFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Every event and request takes a UUID, so each thread asks the kernel's generator for the bytes
// of many UUIDs at once. (Not OpenSSL's: a shared library may have set OpenSSL up to free its
// generator at exit, while the library's threads still draw UUIDs.)
class RandomPool {
 public:
  // Fills `out` with fresh random bytes; false when the generator fails.
  bool take(unsigned char* out, std::size_t size) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, noteFork); });
    const auto generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_) {
      next_ = bytes_.size();
      generation_ = generation;
    }
    if (bytes_.size() - next_ < size) {
      if (!refill()) return false;
      next_ = 0;
    }
    std::memcpy(out, bytes_.data() + next_, size);
    // Bytes handed out are not kept.
    std::memset(bytes_.data() + next_, 0, size);
    next_ += size;
    return true;
  }

 private:
  bool refill() {
    std::size_t filled = 0;
    while (filled < bytes_.size()) {
      auto got = getrandom(bytes_.data() + filled, bytes_.size() - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::array<unsigned char, 64 * sizeof(uuid_t)> bytes_{};
  std::size_t next_ = bytes_.size();
  unsigned generation_ = 0;
};

}  // namespace

// The random bytes come from the pool above (one system call per 64 UUIDs) rather than from
// libuuid, which asks the kernel each time; libuuid still writes the text.
std::string newUuidString() {
  thread_local RandomPool pool;
  uuid_t uuid;
  if (pool.take(uuid, sizeof uuid)) {
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4: random
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(uuid);
  }
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace pulsegram::platform
