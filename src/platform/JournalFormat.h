#pragma once

// The journal's segment files and records, shared by its lifecycle, append and read halves.

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "platform/Journal.h"

namespace pulsegram::platform::journal_format {

// A segment file: a 64-byte header, then records. A record: a 16-byte header, then its payload,
// padded to 8 bytes. Fields are in the machine's byte order: the files never leave it.
constexpr std::size_t kFileHeaderBytes = 64;
constexpr std::size_t kRecordHeaderBytes = 16;
constexpr std::size_t kAlignment = 8;
constexpr char kMagic[8] = {'P', 'G', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr std::uint8_t kTerminatorKind = 0;
constexpr std::uint8_t kLargeFlag = 0x80;
// Added to a segment's tail to close it: every later reservation fails.
constexpr std::uint64_t kClosed = std::uint64_t{1} << 62;
constexpr auto kSpareWait = std::chrono::milliseconds(20);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr const char* kSegmentExtension = ".seg";
constexpr const char* kLargePrefix = "large-";

struct RecordHeader {
  std::uint32_t commit;  // the segment's salt once the record is complete; written last
  std::uint32_t length;
  std::uint32_t checksum;
  std::uint8_t kind;
  std::uint8_t reserved[3];
};
static_assert(sizeof(RecordHeader) == kRecordHeaderBytes);

inline std::size_t aligned(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

inline std::uint32_t checksum(std::uint32_t salt, std::uint32_t length, std::uint8_t kind,
                              const std::byte* payload) {
  uLong crc = crc32(salt, reinterpret_cast<const Bytef*>(&length), sizeof length);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(&kind), 1);
  if (length > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(payload), length);
  return static_cast<std::uint32_t>(crc);
}

inline std::uint32_t loadCommit(const std::byte* header) {
  // The header lies in shared memory that other threads complete; the commit word is the one
  // they publish with.
  auto* word = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(header));
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

inline std::uint32_t newSalt() {
  std::random_device device;
  std::uint32_t salt = 0;
  while (salt == 0) salt = device();
  return salt;
}

inline std::string segmentName(std::uint64_t seq) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(seq), kSegmentExtension);
  return name;
}

inline std::optional<std::uint64_t> segmentSeq(const std::filesystem::path& file) {
  auto name = file.filename().string();
  if (file.extension() != kSegmentExtension || name.size() != 16 + std::strlen(kSegmentExtension)) {
    return std::nullopt;
  }
  std::uint64_t seq = 0;
  for (char c : name.substr(0, 16)) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    seq = seq * 16 + static_cast<std::uint64_t>(digit);
  }
  return seq;
}

inline std::string errnoText(int error) { return std::system_category().message(error); }

}  // namespace pulsegram::platform::journal_format

namespace pulsegram::platform {

struct Journal::Segment {
  // Touched by writers without the lock.
  std::atomic<std::uint64_t> tail{journal_format::kClosed};
  std::atomic<std::uint32_t> writers{0};
  // Set before the segment becomes current (published by the store to `tail`), else under
  // mutex_. Writers read them only after a reservation in the current segment succeeded.
  std::byte* base = nullptr;  // the writable mapping, until trimmed or retired
  std::uint32_t salt = 0;
  std::uint64_t seq = 0;
  // Consumer and maintainer, under mutex_.
  const std::byte* readBase = nullptr;  // a read-only mapping, once the writable one is gone
  std::size_t size = 0;
  int fd = -1;
  bool inUse = false;
  bool recovered = false;  // left by an earlier process: nobody writes it, it may have holes
  std::filesystem::path path;
};

}  // namespace pulsegram::platform
