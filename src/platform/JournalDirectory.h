#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pulsegram::platform {

/// A journal folder whose lock this process holds: its own, for as long as it runs, or the
/// journal of a process that ended, while this process takes it over. The lock is an `flock` on
/// the folder's "lock" file, which the kernel lets go of when the holder dies, so a journal is
/// never taken over while its process still appends. Move-only; the lock goes with it.
class HeldJournal {
 public:
  HeldJournal(HeldJournal&& other) noexcept;
  HeldJournal& operator=(HeldJournal&& other) noexcept;
  HeldJournal(const HeldJournal&) = delete;
  HeldJournal& operator=(const HeldJournal&) = delete;
  ~HeldJournal();

  /// The journal's id: its folder's name without ".journal"; "" for the segments earlier
  /// releases kept in the journals' root folder itself.
  const std::string& id() const { return id_; }
  /// Where its segments are.
  const std::filesystem::path& directory() const { return directory_; }

  /// Deletes the journal's files and folder (for the root's own segments: those files only),
  /// then lets go of the lock. Returns whether everything went.
  bool remove();

  /// Lets go of the lock now; the files stay for another process to take over.
  void release();

 private:
  friend class JournalDirectory;
  HeldJournal(std::string id, std::filesystem::path directory, int lock);

  std::string id_;
  std::filesystem::path directory_;
  int lock_ = -1;  // the locked descriptor; -1 once released
};

/// The journals of every process of one application, one folder each ("<id>.journal") under a
/// root folder. Stateless; every call reads the folder afresh. Thread-safe.
class JournalDirectory {
 public:
  /// A new journal folder for this process, locked until the returned journal goes. It is made
  /// under a hidden name and renamed once locked, so no other process ever takes it for the
  /// journal of one that ended. None, with `problem` set, when the root can't be used.
  static std::optional<HeldJournal> claimOwn(const std::filesystem::path& root, std::string& problem);

  /// Every journal under `root` whose process has ended (its lock was free and is now held),
  /// and the segments earlier releases kept in `root` itself, if any.
  static std::vector<HeldJournal> takeEnded(const std::filesystem::path& root);

  /// Whether journal `id` still has its files under `root`.
  static bool exists(const std::filesystem::path& root, const std::string& id);

  /// The name of the lock file in each journal folder, and of the root's own segments.
  static constexpr const char* kLockName = "lock";
  static constexpr const char* kRootLockName = "root.lock";
  static constexpr const char* kSuffix = ".journal";
};

}  // namespace pulsegram::platform
