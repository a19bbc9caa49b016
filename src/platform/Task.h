#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Error.h"

namespace pulsegram::platform {

/// Runs a piece of work somewhere (a dispatch queue, the host's main thread, ...).
using Executor = std::function<void(std::function<void()>)>;

template <class T>
class Task;
template <class T>
class TaskCompletionSource;

namespace detail {

template <class T>
struct Stored {
  using type = T;
};
template <>
struct Stored<void> {
  using type = std::monostate;
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {
  using value_type = T;
};

/// What a continuation returning R makes: Task<U> for R = Task<U>, else Task<R>.
template <class R>
struct Unwrapped {
  using type = R;
};
template <class U>
struct Unwrapped<Task<U>> {
  using type = U;
};

template <class T>
struct TaskState {
  std::mutex mutex;  // guards every field below
  std::condition_variable completedCondition;
  bool completed = false;
  std::optional<typename Stored<T>::type> result;
  std::optional<Error> error;
  std::vector<std::function<void()>> continuations;
};

Error errorFromException(std::exception_ptr exception);

}  // namespace detail

/// The outcome of asynchronous work: completes once, with a result or with an error ("faults").
/// Copies share one state. All operations are thread-safe. Continuations run on the thread that
/// completes the task, or at once on the calling thread when it has completed already, unless an
/// executor is given. A continuation that throws faults the task it returns.
template <class T>
class Task {
 public:
  using Value = typename detail::Stored<T>::type;

  /// A task completed with `value`.
  static Task fromResult(Value value = {}) {
    TaskCompletionSource<T> source;
    source.setResult(std::move(value));
    return source.task();
  }

  /// A task faulted with `error`.
  static Task fromError(Error error) {
    TaskCompletionSource<T> source;
    source.trySetError(std::move(error));
    return source.task();
  }

  bool isCompleted() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed;
  }

  bool isFaulted() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed && state_->error.has_value();
  }

  /// The result; an empty optional until the task has completed with one.
  std::optional<Value> result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
  }

  /// The error; empty unless the task has faulted.
  std::optional<Error> error() const {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }

  /// Runs `continuation(task)` after any outcome. Returns a task that ends as the continuation's
  /// returned task ends, or with its returned value.
  template <class F>
  auto continueWith(F continuation, Executor executor = {}) const {
    using R = std::invoke_result_t<F&, const Task&>;
    using U = typename detail::Unwrapped<R>::type;
    TaskCompletionSource<U> next;
    Task self = *this;
    addContinuation(
        [self, next, continuation = std::move(continuation)]() mutable {
          try {
            completeWith<R>(next, [&] { return continuation(self); });
          } catch (...) {
            next.trySetError(detail::errorFromException(std::current_exception()));
          }
        },
        std::move(executor));
    return next.task();
  }

  /// Runs `continuation(task)` only after a result; an error passes through to the returned task
  /// without running it.
  template <class F>
  auto continueWithSuccess(F continuation, Executor executor = {}) const {
    using R = std::invoke_result_t<F&, const Task&>;
    using U = typename detail::Unwrapped<R>::type;
    return continueWith(
        [continuation = std::move(continuation)](const Task& task) mutable -> Task<U> {
          if (auto error = task.error()) return Task<U>::fromError(std::move(*error));
          TaskCompletionSource<U> next;
          completeWith<R>(next, [&] { return continuation(task); });
          return next.task();
        },
        std::move(executor));
  }

  /// Blocks the calling thread until the task completes or `timeout` passes (real time).
  /// Returns whether it completed. For tests and for a host's flush before exit.
  bool waitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->completedCondition.wait_for(lock, timeout, [&] { return state_->completed; });
  }

 private:
  friend class TaskCompletionSource<T>;
  template <class>
  friend class Task;

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  void addContinuation(std::function<void()> run, Executor executor) const {
    std::function<void()> step =
        executor
            ? std::function<void()>([executor = std::move(executor), run = std::move(run)] { executor(run); })
            : std::move(run);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->completed) {
        state_->continuations.push_back(std::move(step));
        return;
      }
    }
    step();
  }

  // Completes `next` from what `produce()` returns: a task (when it ends), nothing, or a value.
  template <class R, class U, class Produce>
  static void completeWith(TaskCompletionSource<U>& next, Produce&& produce) {
    if constexpr (detail::IsTask<R>::value) {
      R inner = produce();
      inner.addContinuation(
          [inner, next]() mutable {
            if (auto error = inner.error()) {
              next.trySetError(std::move(*error));
            } else {
              next.setResult(std::move(*inner.result()));
            }
          },
          {});
    } else if constexpr (std::is_void_v<R>) {
      produce();
      next.setResult();
    } else {
      next.setResult(produce());
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

/// Owns a task and completes it. Copies share the task. Thread-safe.
template <class T>
class TaskCompletionSource {
 public:
  using Value = typename detail::Stored<T>::type;

  TaskCompletionSource() : state_(std::make_shared<detail::TaskState<T>>()) {}

  Task<T> task() const { return Task<T>(state_); }

  /// Completes the task with `value`. Returns false, and changes nothing, when it had completed.
  bool setResult(Value value = {}) { return complete(std::move(value), std::nullopt); }

  /// Faults the task with `error`. Returns false, and changes nothing, when it had completed.
  bool trySetError(Error error) { return complete(std::nullopt, std::move(error)); }

 private:
  bool complete(std::optional<Value> value, std::optional<Error> error) {
    std::vector<std::function<void()>> continuations;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->completed) return false;
      state_->completed = true;
      state_->result = std::move(value);
      state_->error = std::move(error);
      continuations.swap(state_->continuations);
    }
    state_->completedCondition.notify_all();
    for (auto& continuation : continuations) continuation();
    return true;
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

/// A task that completes when every task of `tasks` has completed: with a result when all
/// succeeded, otherwise with the error of the first faulted task in list order.
template <class T>
Task<void> whenAll(const std::vector<Task<T>>& tasks) {
  if (tasks.empty()) return Task<void>::fromResult();
  struct Shared {
    explicit Shared(std::vector<Task<T>> all) : tasks(std::move(all)), remaining(tasks.size()) {}
    std::vector<Task<T>> tasks;
    std::atomic<std::size_t> remaining;
    TaskCompletionSource<void> source;
  };
  auto shared = std::make_shared<Shared>(tasks);
  for (const auto& task : tasks) {
    task.continueWith([shared](const Task<T>&) {
      if (shared->remaining.fetch_sub(1) != 1) return;
      for (const auto& each : shared->tasks) {
        if (auto error = each.error()) {
          shared->source.trySetError(std::move(*error));
          return;
        }
      }
      shared->source.setResult();
    });
  }
  return shared->source.task();
}

}  // namespace pulsegram::platform
