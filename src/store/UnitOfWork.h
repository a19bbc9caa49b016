#pragma once

#include <memory>
#include <vector>

#include "store/Store.h"

namespace pulsegram {

/// A unit of work on a store: collects inserts, updates and deletions of any entity, and applies
/// them all in one transaction on `save()`. Lives for one operation on one thread at a time (not
/// thread-safe itself; the store it saves to is). Nothing is written before `save()`.
class UnitOfWork {
 public:
  /// A context saving to `store` (must not be null).
  explicit UnitOfWork(std::shared_ptr<Store> store);
  ~UnitOfWork();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  Store& store() const { return *store_; }

  /// Inserts `object` (its `rowId` is ignored; the store assigns one).
  template <class E>
  void insert(E object);
  /// Writes every attribute of `object` over the stored object with the same `rowId` (none: no-op).
  template <class E>
  void update(E object);
  /// Deletes every stored object of `E` matching all predicates (no predicates: every object).
  template <class E>
  void deleteObjects(std::vector<Predicate> predicates);
  /// Sets attribute `key` to `value` in every stored object of `E` matching all predicates.
  template <class E>
  void setAttribute(std::vector<Predicate> predicates, std::string key, StoreValue value);
  /// Deletes every stored object of `E`.
  template <class E>
  void purge() {
    deleteObjects<E>({});
  }

  bool hasChanges() const;

  /// Applies the collected changes in one transaction, in the order they were made, and forgets
  /// them whatever the outcome. On failure nothing of this save is kept and the store's error is
  /// returned. With nothing to save, succeeds without touching the store.
  Result<SaveSummary> save();

 private:
  std::shared_ptr<Store> store_;
  std::vector<store_internal::PendingChange> changes_;
};

}  // namespace pulsegram
