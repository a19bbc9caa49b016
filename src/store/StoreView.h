#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/NotificationCenter.h"
#include "store/Store.h"

namespace pulsegram {

/// An in-memory copy of the last object of `E` in the order of one sort key (descending ties
/// fall to the latest inserted), read from `Store::shared()` once and refetched whenever that
/// store saves a change to `E`. Reads never touch the disk once loaded. Thread-safe.
template <class E>
class StoreView {
 public:
  explicit StoreView(std::string sortKey) : sortKey_(std::move(sortKey)) {}

  /// The current object, or none. Loads on first use and after the shared store was replaced.
  std::optional<E> current() {
    auto store = Store::shared();  // taken before `mutex_`: opening may log, and logging may read views
    std::lock_guard lock(mutex_);
    if (store_.lock() != store) reloadLocked(std::move(store));
    return current_;
  }

  /// Whether there is a current object, without copying it.
  bool exists() {
    auto store = Store::shared();
    std::lock_guard lock(mutex_);
    if (store_.lock() != store) reloadLocked(std::move(store));
    return current_.has_value();
  }

  /// Refetches from the store in use (the fetched-results refresh).
  void refetch() {
    auto store = Store::shared();
    std::lock_guard lock(mutex_);
    reloadLocked(std::move(store));
  }

  /// The did-save observer: refetches when the store this view reads saved a change to `E`.
  void storeDidSave(const platform::Notification& notification) {
    const auto& names = notification.userInfo.is_object()
                            ? notification.userInfo.value("changedEntities", nlohmann::json::array())
                            : nlohmann::json::array();
    bool concernsEntity = false;
    for (const auto& name : names) concernsEntity = concernsEntity || name == E::entityName();
    if (!concernsEntity) return;
    std::lock_guard lock(mutex_);
    auto store = store_.lock();
    if (!store || store.get() != notification.sender) return;
    reloadLocked(std::move(store));
  }

 private:
  void reloadLocked(std::shared_ptr<Store> store) {
    FetchRequest request;
    request.sortKeys = {sortKey_};
    request.isAscending = false;
    request.fetchLimit = 1;
    auto fetched = store->getManagedObjects<E>(request);
    if (!fetched) {
      // Keep the last good copy; the next read tries again.
      store_.reset();
      return;
    }
    store_ = store;
    if (fetched.value().empty()) {
      current_.reset();
    } else {
      current_ = std::move(fetched.value().front());
    }
  }

  const std::string sortKey_;
  std::mutex mutex_;  // guards store_ and current_
  // The store current_ was read from; empty until loaded. Not an owner: closing the shared store
  // closes its file.
  std::weak_ptr<Store> store_;
  std::optional<E> current_;
};

}  // namespace pulsegram
