#include "platform/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/JournalFormat.h"
#include "platform/Uuid.h"

// Appending: reserving room in the current segment, committing records, moving to the next.
namespace pulsegram::platform {

using namespace journal_format;

std::optional<Journal::Slot> Journal::reserve(std::uint8_t kind, std::size_t size) {
  if (!available_ || readOnly_ || kind == kTerminatorKind || kind > kMaxKind) return std::nullopt;
  if (size <= kMaxInlinePayload) return reserveInline(kind, size);
  // Too big for a segment's fair share: the payload goes to a file of its own at commit.
  Slot slot;
  slot.size = size;
  slot.kind = kind;
  slot.large.reset(new (std::nothrow) std::byte[size]);
  if (!slot.large) return std::nullopt;
  slot.payload = slot.large.get();
  return slot;
}

std::optional<Journal::Slot> Journal::reserveInline(std::uint8_t kind, std::size_t size) {
  const std::uint64_t total = aligned(kRecordHeaderBytes + size);
  for (;;) {
    Segment* segment = current_.load(std::memory_order_acquire);
    if (segment == nullptr) {
      if (!advance(nullptr)) return std::nullopt;
      continue;
    }
    // Counted as a writer before reserving, so that a segment is never taken for finished (or
    // unmapped) while a reservation in it is being written.
    segment->writers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint64_t offset = segment->tail.fetch_add(total, std::memory_order_seq_cst);
    if (offset + total <= kSegmentBytes) {
      Slot slot;
      slot.segment = segment;
      slot.header = segment->base + offset;
      slot.payload = slot.header + kRecordHeaderBytes;
      slot.size = size;
      slot.kind = kind;
      return slot;
    }
    // This reservation closed the segment: mark where its records end.
    if (offset < kSegmentBytes) writeTerminator(*segment, offset);
    segment->writers.fetch_sub(1, std::memory_order_seq_cst);
    if (!advance(segment)) return std::nullopt;
  }
}

void Journal::writeTerminator(Segment& segment, std::uint64_t offset) {
  if (offset + kRecordHeaderBytes > kSegmentBytes) return;  // no room: the segment's end is its end
  auto* header = reinterpret_cast<RecordHeader*>(segment.base + offset);
  header->length = 0;
  header->kind = kTerminatorKind;
  header->checksum = checksum(segment.salt, 0, kTerminatorKind, nullptr);
  std::atomic_ref<std::uint32_t>(header->commit).store(segment.salt, std::memory_order_release);
}

bool Journal::commit(Slot& slot) {
  if (slot.segment != nullptr) {
    commitInline(slot);
    return true;
  }
  // A large payload: its own file first, then the record that points to it.
  const auto name = kLargePrefix + newUuidString() + ".rec";
  const auto path = directory_ / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < slot.size) {
    auto done = ::write(fd, slot.payload + written, slot.size - written);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    written += static_cast<std::size_t>(done);
  }
  // A failed close after complete writes loses nothing that was written.
  (void)::close(fd);
  if (written < slot.size) {
    (void)::unlink(path.c_str());  // a partial file is of no use; the caller keeps the record
    return false;
  }
  auto pointer = reserveInline(static_cast<std::uint8_t>(slot.kind | kLargeFlag), name.size());
  if (!pointer) {
    (void)::unlink(path.c_str());
    return false;
  }
  std::memcpy(pointer->payload, name.data(), name.size());
  commitInline(*pointer);
  return true;
}

void Journal::commitInline(const Slot& slot) {
  Segment& segment = *slot.segment;
  auto* header = reinterpret_cast<RecordHeader*>(slot.header);
  const auto length = static_cast<std::uint32_t>(slot.size);
  header->length = length;
  header->kind = slot.kind;
  header->checksum = checksum(segment.salt, length, slot.kind, slot.payload);
  std::atomic_ref<std::uint32_t>(header->commit).store(segment.salt, std::memory_order_release);
  segment.writers.fetch_sub(1, std::memory_order_seq_cst);
  // Pairs with the consumer's step in waitForRecords: read-modify-writes of one word are ordered,
  // so either the consumer's comes later and it sees this record, or this one comes later and
  // sees that the consumer waits.
  handshake_.fetch_add(1, std::memory_order_acq_rel);
  if (consumerWaiting_.load(std::memory_order_relaxed)) wakeConsumer();
}

bool Journal::advance(Segment* full) {
  std::unique_lock lock(mutex_);
  if (current_.load(std::memory_order_acquire) != full) return true;  // another writer moved on
  if (spares_.empty()) {
    if (failing_ || stopping_) return false;
    maintainerWake_.notify_one();
    spareReady_.wait_for(lock, kSpareWait, [&] { return !spares_.empty() || failing_ || stopping_; });
    if (current_.load(std::memory_order_acquire) != full) return true;
    if (spares_.empty()) return false;
  }
  Segment* next = spares_.front();
  spares_.pop_front();
  if (full != nullptr) {
    full->writers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint64_t offset = full->tail.fetch_add(kClosed, std::memory_order_seq_cst);
    if (offset < kSegmentBytes) writeTerminator(*full, offset);
    full->writers.fetch_sub(1, std::memory_order_seq_cst);
  }
  next->tail.store(kFileHeaderBytes, std::memory_order_release);
  segments_.push_back(next);
  current_.store(next, std::memory_order_release);
  maintainerWake_.notify_one();
  return true;
}

}  // namespace pulsegram::platform
