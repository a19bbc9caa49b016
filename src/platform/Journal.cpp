#include "platform/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/ThreadPriority.h"
#include "platform/Uuid.h"

namespace pulsegram::platform {
namespace {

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

std::size_t aligned(std::size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

std::uint32_t checksum(std::uint32_t salt, std::uint32_t length, std::uint8_t kind,
                       const std::byte* payload) {
  uLong crc = crc32(salt, reinterpret_cast<const Bytef*>(&length), sizeof length);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(&kind), 1);
  if (length > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(payload), length);
  return static_cast<std::uint32_t>(crc);
}

std::uint32_t loadCommit(const std::byte* header) {
  // The header lies in shared memory that other threads complete; the commit word is the one
  // they publish with.
  auto* word = const_cast<std::uint32_t*>(reinterpret_cast<const std::uint32_t*>(header));
  return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
}

std::uint32_t newSalt() {
  std::random_device device;
  std::uint32_t salt = 0;
  while (salt == 0) salt = device();
  return salt;
}

std::string segmentName(std::uint64_t seq) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx%s", static_cast<unsigned long long>(seq), kSegmentExtension);
  return name;
}

std::optional<std::uint64_t> segmentSeq(const std::filesystem::path& file) {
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

std::string errnoText(int error) { return std::system_category().message(error); }

}  // namespace

struct Journal::Segment {
  // Touched by writers without the lock.
  std::atomic<std::uint64_t> tail{kClosed};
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

Journal::Journal(std::filesystem::path directory, ProblemReporter report)
    : directory_(std::move(directory)),
      report_(std::move(report)),
      pool_(std::make_unique<std::array<Segment, kMaxSegments>>()) {}

std::shared_ptr<Journal> Journal::open(const std::filesystem::path& directory, ProblemReporter report) {
  std::shared_ptr<Journal> journal(new Journal(directory, std::move(report)));
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (!error) std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
  if (error) {
    journal->reportProblem("The event journal can't be kept in " + directory.string() + " (" +
                           error.message() + "); records are kept in memory until they are stored.");
    return journal;
  }
  journal->available_ = true;
  journal->recover();
  // The first segment is made here, so the first append finds it ready.
  Segment* first = &journal->pool_->front();
  first->inUse = true;
  if (journal->prepare(*first, journal->nextSeq_++)) {
    journal->spares_.push_back(first);
    (void)journal->advance(nullptr);  // cannot fail: the spare it takes was just put there
  } else {
    first->inUse = false;
    journal->failing_ = true;
  }
  journal->maintainer_ = std::thread([raw = journal.get()] { raw->maintain(); });
  return journal;
}

void Journal::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  maintainerWake_.notify_all();
  spareReady_.notify_all();
  if (maintainer_.joinable()) maintainer_.join();
}

Journal::~Journal() {
  stop();
  // The files stay: what they hold is read by the next journal opened on the directory.
  for (auto& segment : *pool_) {
    if (segment.base) munmap(segment.base, segment.size);
    if (segment.readBase) munmap(const_cast<std::byte*>(segment.readBase), segment.size);
    if (segment.fd >= 0) ::close(segment.fd);
  }
  for (auto* segment : segments_) {
    if (!segment->recovered) continue;
    if (segment->readBase) munmap(const_cast<std::byte*>(segment->readBase), segment->size);
    if (segment->fd >= 0) ::close(segment->fd);
    delete segment;
  }
}

void Journal::reportProblem(const std::string& line) {
  if (report_) report_(line);
}

// ---------------------------------------------------------------------------------------------
// Writers

std::optional<Journal::Slot> Journal::reserve(std::uint8_t kind, std::size_t size) {
  if (!available_ || kind == kTerminatorKind || kind > kMaxKind) return std::nullopt;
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

// ---------------------------------------------------------------------------------------------
// The maintainer: keeps spare segments ready.

void Journal::maintain() {
  runAtBackgroundPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    auto wantsSpare = [&] {
      if (spares_.size() >= kSpareSegments) return false;
      return std::any_of(pool_->begin(), pool_->end(), [](const Segment& s) { return !s.inUse; });
    };
    maintainerWake_.wait(lock, [&] { return stopping_ || wantsSpare(); });
    if (stopping_) return;
    Segment* free = nullptr;
    for (auto& segment : *pool_) {
      if (!segment.inUse) {
        free = &segment;
        break;
      }
    }
    free->inUse = true;
    const auto seq = nextSeq_++;
    lock.unlock();
    const bool made = prepare(*free, seq);
    lock.lock();
    if (made) {
      failing_ = false;
      spares_.push_back(free);
      spareReady_.notify_all();
      continue;
    }
    free->inUse = false;
    failing_ = true;
    spareReady_.notify_all();  // waiting writers give up now rather than at their deadline
    maintainerWake_.wait_for(lock, kRetryPause, [&] { return stopping_; });
    if (stopping_) return;
  }
}

bool Journal::prepare(Segment& segment, std::uint64_t seq) {
  const auto path = directory_ / segmentName(seq);
  auto fail = [&](const std::string& what, int error, int fd) {
    if (fd >= 0) (void)::close(fd);  // nothing was written that a failed close could lose
    (void)::unlink(path.c_str());    // the file, if made, is of no use
    reportProblem("Could not make the event journal segment " + path.string() + ": " + what + " (" +
                  errnoText(error) + ").");
    return false;
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open", errno, -1);
  // Reserving the blocks now is what makes writing through the mapping safe on a full disk.
  if (int error = posix_fallocate(fd, 0, kSegmentBytes); error != 0) return fail("fallocate", error, fd);
  void* mapped = mmap(nullptr, kSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return fail("mmap", errno, fd);
  auto* base = static_cast<std::byte*>(mapped);
  // Touching every page now, here, spares the writers a page fault every few records.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
  for (std::size_t offset = 0; offset < kSegmentBytes; offset += page) {
    std::atomic_ref<std::byte>(base[offset]).store(std::byte{0}, std::memory_order_relaxed);
  }
  const auto salt = newSalt();
  std::memcpy(base, kMagic, sizeof kMagic);
  std::memcpy(base + 8, &seq, sizeof seq);
  std::memcpy(base + 16, &salt, sizeof salt);
  segment.base = base;
  segment.readBase = nullptr;
  segment.salt = salt;
  segment.seq = seq;
  segment.size = kSegmentBytes;
  segment.fd = fd;
  segment.recovered = false;
  segment.path = path;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Recovery and the consumer

void Journal::recover() {
  std::error_code error;
  std::vector<Segment*> found;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end;
       it.increment(error)) {
    const auto& path = it->path();
    if (path.filename().string().starts_with(kLargePrefix)) {
      foundLarge_.push_back(path);
      continue;
    }
    auto seq = segmentSeq(path);
    if (!seq) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    char header[kFileHeaderBytes];
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(kFileHeaderBytes) ||
        pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, kMagic, sizeof kMagic) != 0) {
      if (fd >= 0) (void)::close(fd);  // read only
      reportProblem("Deleted the unreadable event journal segment " + path.string() + ".");
      (void)::unlink(path.c_str());  // it can't be read; leaving it would only repeat this
      continue;
    }
    auto* segment = new Segment;
    segment->recovered = true;
    segment->inUse = true;
    segment->seq = *seq;
    std::memcpy(&segment->salt, header + 16, sizeof segment->salt);
    segment->size = static_cast<std::size_t>(info.st_size);
    segment->fd = fd;
    segment->path = path;
    found.push_back(segment);
    nextSeq_ = std::max(nextSeq_, *seq + 1);
  }
  std::sort(found.begin(), found.end(), [](const Segment* a, const Segment* b) { return a->seq < b->seq; });
  segments_.assign(found.begin(), found.end());
  if (!found.empty()) lastRecoveredSeq_ = found.back()->seq;
}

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

JournalPosition Journal::begin() const {
  std::lock_guard lock(mutex_);
  if (segments_.empty()) return {nextSeq_, kFileHeaderBytes};
  return {segments_.front()->seq, kFileHeaderBytes};
}

JournalPosition Journal::end() const {
  std::lock_guard lock(mutex_);
  const Segment* current = current_.load(std::memory_order_acquire);
  if (current == nullptr) return {nextSeq_, kFileHeaderBytes};
  return {current->seq,
          std::min<std::uint64_t>(current->tail.load(std::memory_order_seq_cst), kSegmentBytes)};
}

}  // namespace pulsegram::platform
