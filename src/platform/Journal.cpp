/*
 * Implements the journal's lifecycle: opening and recovering segment files, the maintainer thread
 * that keeps spare segments ready, and the begin/end positions. `open` first runs `recover`, which
 * lists the segment files an earlier process left in `segments_`. It then prepares the first pool
 * slot and advances into it, and only then starts the maintainer. The maintainer claims free pool
 * slots and prepares them outside the lock, handing them to writers through `spares_` and
 * `spareReady_`. `mutex_` guards the shared lists, `nextSeq_`, `failing_`, `stopping_` and the
 * `inUse` flags.
 */
#include "platform/Journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/JournalFormat.h"
#include "platform/ThreadPriority.h"

// The journal's segments: opening, recovering what an earlier process left, keeping spares ready.
namespace pulsegram::platform {

using namespace journal_format;

// The pool lives on the heap as one fixed array, so pointers to its segments in `spares_`,
// `segments_` and `current_` stay valid for the journal's life.
Journal::Journal(std::filesystem::path directory, ProblemReporter report)
    : directory_(std::move(directory)),
      report_(std::move(report)),
      pool_(std::make_unique<std::array<Segment, kMaxSegments>>()) {}

std::shared_ptr<Journal> Journal::open(const std::filesystem::path& directory, ProblemReporter report) {
  std::shared_ptr<Journal> journal(new Journal(directory, std::move(report)));
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // Restricts the directory to its owner even when it already existed.
  if (!error) std::filesystem::permissions(directory, std::filesystem::perms::owner_all, error);
  // On failure the journal stays unavailable and no maintainer thread is started, so `reserve`
  // refuses every append.
  if (error) {
    journal->reportProblem("The event journal can't be kept in " + directory.string() + " (" +
                           error.message() + "); records are kept in memory until they are stored.");
    return journal;
  }
  journal->available_ = true;
  // Recovery runs first so that `nextSeq_` is past every leftover segment's number before a new
  // one is made.
  journal->recover();
  // The first segment is made here, so the first append finds it ready.
  Segment* first = &journal->pool_->front();
  first->inUse = true;
  // If this prepare fails, `failing_` makes `advance` give up at once instead of waiting, until
  // the maintainer makes a segment and clears it.
  if (journal->prepare(*first, journal->nextSeq_++)) {
    journal->spares_.push_back(first);
    (void)journal->advance(nullptr);  // cannot fail: the spare it takes was just put there
  } else {
    first->inUse = false;
    journal->failing_ = true;
  }
  // The thread holds a raw pointer; the destructor joins it through `stop` before any member goes
  // away.
  journal->maintainer_ = std::thread([raw = journal.get()] { raw->maintain(); });
  return journal;
}

std::shared_ptr<Journal> Journal::openForReading(const std::filesystem::path& directory,
                                                 ProblemReporter report) {
  std::shared_ptr<Journal> journal(new Journal(directory, std::move(report)));
  journal->readOnly_ = true;
  std::error_code error;
  // A missing or unreadable directory leaves the reader unavailable without reporting anything.
  if (!std::filesystem::is_directory(directory, error)) return journal;
  journal->available_ = true;
  journal->recover();
  return journal;
}

// Setting the flag under the lock means no waiter can check its predicate and then miss the
// notification. A journal that never started the thread, or a second call, finds it not joinable.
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
  // Only recovered segments were allocated with `new` in `recover`; segments from the pool appear
  // here too but are skipped.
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

void Journal::maintain() {
  runAtBackgroundPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    // When all 512 pool slots are in use, this stays false until a slot is freed and the
    // maintainer is woken.
    auto wantsSpare = [&] {
      if (spares_.size() >= kSpareSegments) return false;
      return std::any_of(pool_->begin(), pool_->end(), [](const Segment& s) { return !s.inUse; });
    };
    maintainerWake_.wait(lock, [&] { return stopping_ || wantsSpare(); });
    if (stopping_) return;
    // The wait's predicate held under the lock that is still held, so this search always finds a
    // free slot.
    Segment* free = nullptr;
    for (auto& segment : *pool_) {
      if (!segment.inUse) {
        free = &segment;
        break;
      }
    }
    free->inUse = true;
    const auto seq = nextSeq_++;
    // Claiming the slot and its number under the lock, then preparing unlocked, keeps fallocate
    // and page touching from blocking writers in `advance`.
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
    // Retries after `kRetryPause`, or returns early when stopped.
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
  // O_EXCL means an existing file is never taken over.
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

// Large-payload files are only noted here. Segment files with a short or foreign header are
// deleted, and every other segment file becomes a heap-allocated `Segment` holding a read-only
// descriptor, not yet mapped.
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
    // Files that are neither large payloads nor named like segments are left untouched.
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
    // The salt sits at byte 16 of the header, where `prepare` wrote it.
    std::memcpy(&segment->salt, header + 16, sizeof segment->salt);
    segment->size = static_cast<std::size_t>(info.st_size);
    segment->fd = fd;
    segment->path = path;
    found.push_back(segment);
    nextSeq_ = std::max(nextSeq_, *seq + 1);
  }
  // Directory iteration order is unspecified, so segments are sorted into reading order.
  std::sort(found.begin(), found.end(), [](const Segment* a, const Segment* b) { return a->seq < b->seq; });
  segments_.assign(found.begin(), found.end());
  if (!found.empty()) lastRecoveredSeq_ = found.back()->seq;
}

JournalPosition Journal::begin() const {
  std::lock_guard lock(mutex_);
  // With no segments, reading starts just past the header of the segment that will be made next.
  if (segments_.empty()) return {nextSeq_, kFileHeaderBytes};
  return {segments_.front()->seq, kFileHeaderBytes};
}

JournalPosition Journal::end() const {
  std::lock_guard lock(mutex_);
  const Segment* current = current_.load(std::memory_order_acquire);
  if (current == nullptr) return {nextSeq_, kFileHeaderBytes};
  // The tail can run past the segment's end: an overflowing reservation or the `kClosed` mark both
  // add to it. So a tail of 524300 is reported as 524288.
  return {current->seq,
          std::min<std::uint64_t>(current->tail.load(std::memory_order_seq_cst), kSegmentBytes)};
}

}  // namespace pulsegram::platform
