#pragma once

// The C functions a host registers (print handler, main executor, trigger action observers),
// each with its context pointer. A C host can't hold a reference to what it registered the way
// a std::function holds its captures: it frees the context, unloads the code, or (Python) tears
// down the interpreter the function calls into. So removing one waits until no other thread is
// still running it, and after that it is never called again.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pulsegram::cinterface {

/// The threads' record of the registrations each is running, so that removing one from inside
/// its own call doesn't wait for itself.
class RunningCalls {
 public:
  /// Marks `registration` as running on this thread until the returned guard goes.
  class Guard {
   public:
    explicit Guard(const void* registration) noexcept;
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    bool recorded_ = false;
  };

  /// How many calls of `registration` this thread is inside.
  static int onThisThread(const void* registration) noexcept;
};

/// Registrations of C functions of type `Function` with their contexts. Thread-safe.
template <class Function>
class CallbackRegistry {
 public:
  /// Adds a registration.
  void add(Function function, void* context) {
    auto entry = std::make_shared<Entry>();
    entry->function = function;
    entry->context = context;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }

  /// Removes every registration of `function` with `context` and waits until other threads are
  /// out of them.
  void remove(Function function, void* context) {
    removeWhere([&](const Entry& entry) { return entry.function == function && entry.context == context; });
  }

  /// Removes every registration and waits as `remove` does.
  void clear() {
    removeWhere([](const Entry&) { return true; });
  }

  /// Makes `function` with `context` the only registration, at once, and waits for the others as
  /// `remove` does.
  void replace(Function function, void* context) {
    auto entry = std::make_shared<Entry>();
    entry->function = function;
    entry->context = context;
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Entry>> removed{std::move(entry)};
    removed.swap(entries_);
    waitUntilOut(lock, removed);
  }

  /// Calls every registration (in the order they were added) with its context and `arguments`;
  /// returns how many were called. Never throws: what a registration throws is dropped.
  template <class... Arguments>
  std::size_t callEach(Arguments... arguments) noexcept {
    std::vector<std::shared_ptr<Entry>> running;
    try {
      std::lock_guard lock(mutex_);
      running = entries_;
      for (auto& entry : running) ++entry->running;
    } catch (...) {
      return 0;  // no memory for the list: nobody is called this time
    }
    std::size_t called = 0;
    for (auto& entry : running) {
      if (entry->removed.load(std::memory_order_acquire)) continue;
      RunningCalls::Guard guard(entry.get());
      ++called;
      try {
        entry->function(entry->context, arguments...);
      } catch (...) {
        // A C function has no exceptions; one from a C++ host's function stops here.
      }
    }
    std::lock_guard lock(mutex_);
    for (auto& entry : running) --entry->running;
    idle_.notify_all();
    return called;
  }

 private:
  struct Entry {
    Function function = nullptr;
    void* context = nullptr;
    int running = 0;  // guarded by mutex_
    std::atomic<bool> removed{false};
  };

  template <class Predicate>
  void removeWhere(Predicate matches) {
    std::unique_lock lock(mutex_);
    std::vector<std::shared_ptr<Entry>> removed;
    for (const auto& entry : entries_) {
      if (matches(*entry)) removed.push_back(entry);
    }
    std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) { return matches(*entry); });
    waitUntilOut(lock, removed);
  }

  // Marks `removed` as such and waits until no other thread runs one of them.
  void waitUntilOut(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<Entry>>& removed) {
    for (const auto& entry : removed) entry->removed.store(true, std::memory_order_release);
    for (const auto& entry : removed) {
      idle_.wait(lock, [&] { return entry->running <= RunningCalls::onThisThread(entry.get()); });
    }
  }

  std::mutex mutex_;  // guards entries_ and each entry's `running`
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace pulsegram::cinterface
