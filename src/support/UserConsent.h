#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <pulsegram/Host.h>

#include "platform/Result.h"

namespace pulsegram {

/// The user's choice about collection, as the host reports it, and the gate that every record
/// passes on its way into the request queue.
///
/// The choice is kept in the data directory's "Consent" file, replaced atomically and fsynced, so
/// it holds across runs and is durable when a transition returns. Without a file the state is
/// granted, or pending when the host said consent is required. A denial is written first as
/// "withdrawing" and only once its data is gone as "denied", so a process that died half-way
/// finishes the job at its next start.
///
/// The gate: code that keeps a record holds an `Admission` while it appends. A denial first makes
/// every later admission fail, then waits for the admissions in progress, so that nothing
/// appended after `deny` returns survives. Thread-safe.
class UserConsent {
 public:
  static UserConsent& shared();

  /// The state when no choice is stored: pending when required, else granted.
  void setRequired(bool required);

  host::Consent state();
  /// Whether requests may leave the process.
  bool allowsSending() { return state() == host::Consent::granted; }

  /// Whether the stored choice is a denial whose data may still be on disk.
  bool isWithdrawing();

  /// Holds the gate open for one append; false (and nothing may be kept) while denied.
  class Admission {
   public:
    Admission(Admission&& other) noexcept : consent_(std::exchange(other.consent_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (consent_) consent_->admitted_.fetch_sub(1, std::memory_order_release);
    }
    explicit operator bool() const { return consent_ != nullptr; }

   private:
    friend class UserConsent;
    explicit Admission(UserConsent* consent) : consent_(consent) {}
    UserConsent* consent_;
  };

  /// Lets one record of `what` ("events", "user attributes", ...) in, unless consent is denied:
  /// then prints, once per process and kind, that such records are not kept (nothing for an
  /// empty `what`).
  Admission admit(std::string_view what);

  /// Grants: stored, then in force. Returns whether the file holds it (it is in force for this
  /// run either way).
  [[nodiscard]] Result<> grant();

  /// Denies: stored as "withdrawing", then in force, and returns once no admission is in
  /// progress. The caller removes the data, then calls `withdrawn`.
  [[nodiscard]] Result<> deny();
  /// The data of a denial is gone: stored as "denied".
  [[nodiscard]] Result<> withdrawn();

  /// Forgets what was read, so the next question reads the data directory afresh (a new data
  /// directory, or the file deleted with everything else).
  void reload();

  /// The file the choice is kept in.
  static std::filesystem::path file();

 private:
  // unknown: a file that can't be read or holds no choice; pending until the host makes one.
  enum class Stored : std::uint8_t { unread, none, granted, denied, withdrawing, unknown };

  UserConsent() = default;
  Stored stored();
  [[nodiscard]] Result<> write(Stored choice);

  std::atomic<bool> required_{false};
  std::atomic<Stored> stored_{Stored::unread};
  std::atomic<std::uint64_t> admitted_{0};  // admissions in progress

  std::mutex mutex_;                            // guards reading and writing the file, and the set below
  std::set<std::string, std::less<>> refused_;  // kinds whose refusal was printed
};

}  // namespace pulsegram
