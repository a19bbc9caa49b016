/*
 * Records each insert, update, deletion or attribute change as a PendingChange: the entity's name,
 * the kind of change, and a closure that prepares, binds and steps one SQL statement on whatever
 * connection it is later given. Nothing runs while changes are collected. save() moves the list
 * out and passes it to the store's apply. Each closure yields the number of rows its statement
 * changed, or the connection's error. The member templates are explicitly instantiated at the end
 * for five row types, which are the only entities other files can use with them.
 */
#include "store/UnitOfWork.h"

#include "store/EntityTraits.h"

namespace pulsegram {

using store_internal::Connection;
using store_internal::EntityTraits;
using store_internal::PendingChange;
using store_internal::StatementUse;

UnitOfWork::UnitOfWork(std::shared_ptr<Store> store) : store_(std::move(store)) {}

UnitOfWork::~UnitOfWork() = default;

bool UnitOfWork::hasChanges() const { return !changes_.empty(); }

namespace {

/// Steps a write statement whose parameters are bound; yields the rows it changed.
Result<std::size_t> runWrite(Connection& connection, store_internal::SqliteStatement& statement,
                             std::string_view what) {
  // Any step result except SQLITE_DONE, SQLITE_ROW included, becomes the connection's error
  // labelled with `what`; only a statement that ran to the end reports its changed-row count.
  int code = statement.step();
  if (code != SQLITE_DONE) return connection.lastError(code, what);
  return connection.changes();
}

}  // namespace

namespace {

// The change that writes `object` as a new row, or over the row with its rowId.
template <class E, bool isUpdate>
PendingChange writeChange(E object) {
  // The object is copied into the closure, so later edits to the caller's value don't reach the
  // save. The SQL text is built once per entity and kind, on the first run of that instantiation,
  // and reused after that.
  return PendingChange{
      std::string(E::entityName()), isUpdate ? PendingChange::Kind::update : PendingChange::Kind::insert,
      [object = std::move(object)](Connection& connection) -> Result<std::size_t> {
        // Never destroyed: the library's threads may write until the process exits.
        static const std::string& sql =
            *new std::string(isUpdate ? store_internal::updateSql<E>() : store_internal::insertSql<E>());
        auto prepared = connection.prepare(sql);
        if (!prepared) return prepared.error();
        auto& statement = *prepared.value();
        StatementUse use(statement);
        EntityTraits<E>::bind(statement, object);
        // The row selector takes the parameter after the columns: with three bound columns, rowId
        // goes to parameter 4. On insert only the columns are bound, so rowId plays no part.
        if constexpr (isUpdate)
          statement.bind(static_cast<int>(EntityTraits<E>::columns.size()) + 1, object.rowId);
        return runWrite(connection, statement,
                        std::string(isUpdate ? "Could not update a " : "Could not insert a ") +
                            std::string(E::entityName()) + " object");
      }};
}

}  // namespace

template <class E>
void UnitOfWork::insert(E object) {
  changes_.push_back(writeChange<E, false>(std::move(object)));
}

template <class E>
void UnitOfWork::update(E object) {
  changes_.push_back(writeChange<E, true>(std::move(object)));
}

template <class E>
void UnitOfWork::deleteObjects(std::vector<Predicate> predicates) {
  changes_.push_back(PendingChange{
      std::string(E::entityName()), PendingChange::Kind::remove,
      [predicates = std::move(predicates)](Connection& connection) -> Result<std::size_t> {
        auto where = store_internal::whereClause<E>(predicates);
        if (!where) return where.error();
        // The DELETE has no placeholders of its own, so the predicates' values are bound from
        // parameter 1; an empty list goes to whereClause like any other.
        auto prepared = connection.prepare("DELETE FROM " + std::string(E::entityName()) + where.value());
        if (!prepared) return prepared.error();
        auto& statement = *prepared.value();
        StatementUse use(statement);
        store_internal::bindPredicates(statement, predicates, 1);
        return runWrite(connection, statement,
                        "Could not delete " + std::string(E::entityName()) + " objects");
      }});
}

template <class E>
void UnitOfWork::setAttribute(std::vector<Predicate> predicates, std::string key, StoreValue value) {
  // The key is resolved to a column only when the change runs, so an unknown key fails at save
  // time, not here.
  changes_.push_back(
      PendingChange{std::string(E::entityName()), PendingChange::Kind::update,
                    [predicates = std::move(predicates), key = std::move(key),
                     value = std::move(value)](Connection& connection) -> Result<std::size_t> {
                      auto column = store_internal::columnFor<E>(key);
                      if (!column) {
                        return store_internal::storeError(
                            SQLITE_ERROR, "Invalid store request",
                            "entity " + std::string(E::entityName()) + " has no attribute " + key);
                      }
                      auto where = store_internal::whereClause<E>(predicates);
                      if (!where) return where.error();
                      auto prepared = connection.prepare("UPDATE " + std::string(E::entityName()) + " SET " +
                                                         *column + " = ?" + where.value());
                      if (!prepared) return prepared.error();
                      auto& statement = *prepared.value();
                      StatementUse use(statement);
                      // The SET value takes parameter 1, so predicate values start at 2: with two
                      // predicates they fill parameters 2 and 3.
                      store_internal::bindValue(statement, 1, value);
                      store_internal::bindPredicates(statement, predicates, 2);
                      return runWrite(connection, statement,
                                      "Could not update " + std::string(E::entityName()) + " objects");
                    }});
}

Result<SaveSummary> UnitOfWork::save() {
  // The list is moved out and cleared before apply, so the changes are dropped whatever apply
  // returns, and a failed save can't be repeated by calling save again.
  auto changes = std::move(changes_);
  changes_.clear();
  if (changes.empty()) return SaveSummary{};
  return store_->apply(changes);
}

// Explicit instantiations: the templates are defined only in this file, so insert, update,
// deleteObjects and setAttribute exist for these entities alone.
#define PULSEGRAM_CONTEXT_ENTITY(E)                                   \
  template void UnitOfWork::insert<E>(E);                             \
  template void UnitOfWork::update<E>(E);                             \
  template void UnitOfWork::deleteObjects<E>(std::vector<Predicate>); \
  template void UnitOfWork::setAttribute<E>(std::vector<Predicate>, std::string, StoreValue);
PULSEGRAM_CONTEXT_ENTITY(RequestRow)
PULSEGRAM_CONTEXT_ENTITY(ClientRow)
PULSEGRAM_CONTEXT_ENTITY(UserRow)
PULSEGRAM_CONTEXT_ENTITY(SessionRow)
PULSEGRAM_CONTEXT_ENTITY(JournalCursorRow)
#undef PULSEGRAM_CONTEXT_ENTITY

}  // namespace pulsegram
