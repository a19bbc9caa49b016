#include "platform/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/JournalFormat.h"

// Reading: the consumer's walk through committed records, and releasing what it consumed.
namespace pulsegram::platform {

using namespace journal_format;

Journal::Segment* Journal::findFrom(std::uint64_t seq) {
  for (auto* segment : segments_) {
    if (segment->seq >= seq) return segment;
  }
  return nullptr;
}

bool Journal::mapForReading(Segment& segment) {
  void* mapped = mmap(nullptr, segment.size, PROT_READ, MAP_SHARED, segment.fd, 0);
  if (mapped == MAP_FAILED) return false;
  segment.readBase = static_cast<const std::byte*>(mapped);
  return true;
}

std::optional<Journal::Record> Journal::next(JournalPosition from) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Segment* segment = findFrom(from.segment);
    if (segment == nullptr) return std::nullopt;
    if (segment->seq > from.segment || from.offset < kFileHeaderBytes)
      from = {segment->seq, kFileHeaderBytes};
    const std::byte* base = segment->base != nullptr ? segment->base : segment->readBase;
    if (base == nullptr) {
      if (!mapForReading(*segment)) {
        reportProblem("Could not read the event journal segment " + segment->path.string() + " (" +
                      errnoText(errno) + "); its records were skipped.");
        from = {segment->seq + 1, kFileHeaderBytes};
        continue;
      }
      base = segment->readBase;
    }
    std::uint64_t offset = from.offset;
    bool finished = false;
    while (!finished) {
      if (offset + kRecordHeaderBytes > segment->size) {
        finished = true;
        break;
      }
      // Settled: no record of this segment is, or will be, in progress. Read before the commit
      // word, so that a record completed just before its writer left is seen.
      const bool settled =
          segment->recovered || (segment->tail.load(std::memory_order_seq_cst) >= kSegmentBytes &&
                                 segment->writers.load(std::memory_order_seq_cst) == 0);
      const std::byte* at = base + offset;
      if (loadCommit(at) == segment->salt) {
        RecordHeader header;
        std::memcpy(&header, at, sizeof header);
        if (header.kind == kTerminatorKind && header.length == 0) {
          finished = true;
          break;
        }
        const std::byte* payload = at + kRecordHeaderBytes;
        const bool fits = offset + kRecordHeaderBytes + header.length <= segment->size;
        if (fits && checksum(segment->salt, header.length, header.kind, payload) == header.checksum) {
          Record record{header.kind,
                        {payload, header.length},
                        {segment->seq, offset},
                        {segment->seq, offset + aligned(kRecordHeaderBytes + header.length)}};
          if ((header.kind & kLargeFlag) == 0) return record;
          // A pointer to a file of its own: read it outside the lock.
          std::string name(reinterpret_cast<const char*>(payload), header.length);
          lock.unlock();
          auto path = directory_ / std::filesystem::path(name).filename();
          largePayload_.clear();
          int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          bool complete = false;
          if (fd >= 0) {
            struct stat info {};
            if (fstat(fd, &info) == 0) {
              largePayload_.resize(static_cast<std::size_t>(info.st_size));
              complete = pread(fd, largePayload_.data(), largePayload_.size(), 0) ==
                         static_cast<ssize_t>(largePayload_.size());
            }
            (void)::close(fd);  // read only
          }
          if (complete) {
            consumedLarge_.emplace_back(record.position, path);
            record.kind = static_cast<std::uint8_t>(header.kind & ~kLargeFlag);
            record.payload = largePayload_;
            return record;
          }
          reportProblem("Skipped an event journal record whose file " + path.string() + " can't be read.");
          (void)::unlink(path.c_str());  // of no use now
          lock.lock();
          from = record.next;
          offset = from.offset;
          continue;
        }
        if (!settled) return std::nullopt;  // being completed right now
        reportProblem("Skipped a damaged record in the event journal segment " + segment->path.string() +
                      ".");
      } else if (!settled) {
        return std::nullopt;  // in progress, or nothing more yet
      }
      // No record starts here: a writer died before completing it, or the bytes are damaged.
      // The next record, if any, starts at a later aligned offset.
      offset += kAlignment;
    }
    from = {segment->seq + 1, kFileHeaderBytes};
  }
}

void Journal::retire(Segment& segment) {
  if (segment.base) (void)munmap(segment.base, segment.size);  // fails only for a bad address
  if (segment.readBase) (void)munmap(const_cast<std::byte*>(segment.readBase), segment.size);
  segment.base = nullptr;
  segment.readBase = nullptr;
  if (segment.fd >= 0) (void)::close(segment.fd);  // nothing was written through the descriptor
  segment.fd = -1;
  if (::unlink(segment.path.c_str()) != 0 && errno != ENOENT) {
    reportProblem("Could not delete the consumed event journal segment " + segment.path.string() + " (" +
                  errnoText(errno) + ").");
  }
}

void Journal::release(JournalPosition position) {
  std::lock_guard lock(mutex_);
  bool freed = false;
  while (!segments_.empty() && segments_.front()->seq < position.segment &&
         segments_.front() != current_.load(std::memory_order_acquire)) {
    Segment* segment = segments_.front();
    segments_.pop_front();
    retire(*segment);
    if (segment->recovered) {
      delete segment;
      continue;
    }
    segment->tail.store(kClosed, std::memory_order_seq_cst);
    segment->inUse = false;
    freed = true;
  }
  if (freed) maintainerWake_.notify_one();
  auto consumed = [&](const auto& entry) { return entry.first < position; };
  for (const auto& [at, path] : consumedLarge_) {
    if (at < position) (void)::unlink(path.c_str());  // a leftover file is found again at the next opening
  }
  std::erase_if(consumedLarge_, consumed);
  if (!foundLarge_.empty() && position.segment > lastRecoveredSeq_) {
    // Files no record pointed to: their records were never completed.
    for (const auto& path : foundLarge_) (void)::unlink(path.c_str());
    foundLarge_.clear();
  }
}

void Journal::scrub(JournalPosition position) {
  std::lock_guard lock(mutex_);
  for (auto* segment : segments_) {
    if (segment->seq > position.segment) break;
    const std::size_t end =
        segment->seq < position.segment
            ? segment->size
            : static_cast<std::size_t>(std::min<std::uint64_t>(position.offset, segment->size));
    if (end <= kFileHeaderBytes) continue;
    if (segment->base) {
      // Writers only ever write past the consumer's position.
      std::memset(segment->base + kFileHeaderBytes, 0, end - kFileHeaderBytes);
      continue;
    }
    // No longer mapped for writing (trimmed, or left by an earlier process): through the file.
    static const std::vector<std::byte> zeros(64 * 1024);
    int fd = ::open(segment->path.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t at = kFileHeaderBytes; written && at < end;) {
      const auto wrote = ::pwrite(fd, zeros.data(), std::min(zeros.size(), end - at), static_cast<off_t>(at));
      if (wrote < 0 && errno == EINTR) continue;
      written = wrote > 0;
      if (written) at += static_cast<std::size_t>(wrote);
    }
    const int error = errno;
    if (fd >= 0) (void)::close(fd);  // nothing is lost by a failed close: the pages are the kernel's
    if (!written) {
      reportProblem("Could not overwrite the consumed records of the event journal segment " +
                    segment->path.string() + " (" + errnoText(error) + ").");
    }
  }
}

void Journal::trim(JournalPosition reading) {
  std::lock_guard lock(mutex_);
  const Segment* current = current_.load(std::memory_order_acquire);
  for (auto* segment : segments_) {
    if (segment == current || segment->seq == reading.segment) continue;
    if (segment->readBase) {
      (void)munmap(const_cast<std::byte*>(segment->readBase), segment->size);  // mapped again when read
      segment->readBase = nullptr;
    }
    if (segment->base && segment->tail.load(std::memory_order_seq_cst) >= kSegmentBytes &&
        segment->writers.load(std::memory_order_seq_cst) == 0) {
      (void)munmap(segment->base, segment->size);  // the file keeps the records
      segment->base = nullptr;
    }
  }
}

void Journal::waitForRecords(JournalPosition from, std::chrono::milliseconds timeout) {
  consumerWaiting_.store(true, std::memory_order_relaxed);
  handshake_.fetch_add(1, std::memory_order_acq_rel);  // see commitInline
  if (next(from)) {
    consumerWaiting_.store(false, std::memory_order_relaxed);
    return;
  }
  std::unique_lock lock(wakeMutex_);
  consumerWake_.wait_for(lock, timeout, [&] { return !consumerWaiting_.load(std::memory_order_relaxed); });
  consumerWaiting_.store(false, std::memory_order_relaxed);
}

void Journal::wakeConsumer() {
  if (!consumerWaiting_.exchange(false, std::memory_order_relaxed)) return;
  { std::lock_guard lock(wakeMutex_); }  // a waiter between its check and its wait sees the flag
  consumerWake_.notify_one();
}

}  // namespace pulsegram::platform
