/*
 * Collects inserts, updates and deletions as PendingChange entries. Each entry is a closure that
 * prepares, binds and steps one statement when the store runs it. save() passes the whole list to
 * the store's apply. Nothing touches the database before save(), and each closure reports the rows
 * changed or the connection's error as a StoreResult. The templates are instantiated at the end
 * for four entities only.
 */
#include "store/VxManagedObjectContext.h"

#include "store/EntityTraits.h"

namespace pulsegram {

using store_internal::Connection;
using store_internal::EntityTraits;
using store_internal::PendingChange;
using store_internal::StatementUse;

VxManagedObjectContext::VxManagedObjectContext(std::shared_ptr<Store> store) : store_(std::move(store)) {}

VxManagedObjectContext::~VxManagedObjectContext() = default;

bool VxManagedObjectContext::hasChanges() const { return !changes_.empty(); }

namespace {

/// Steps a write statement whose parameters are bound; yields the rows it changed.
StoreResult<std::size_t> runWrite(Connection& connection, store_internal::SqliteStatement& statement,
                                  std::string_view what) {
  // Anything other than SQLITE_DONE becomes the connection's error for `what`; a finished step
  // yields the changed-row count.
  int code = statement.step();
  if (code != SQLITE_DONE) return connection.lastError(code, what);
  return connection.changes();
}

}  // namespace

template <class E>
void VxManagedObjectContext::insert(E object) {
  changes_.push_back(PendingChange{
      std::string(E::entityName()), PendingChange::Kind::insert,
      [object = std::move(object)](Connection& connection) -> StoreResult<std::size_t> {
        // Built once per entity, on that instantiation's first run. The closure holds its own copy
        // of the object, so later edits to the caller's value are not saved.
        static const std::string& sql =
            *new std::string(store_internal::insertSql<E>());  // never destroyed: used until exit
        auto prepared = connection.prepare(sql);
        if (!prepared) return prepared.error();
        auto& statement = *prepared.value();
        StatementUse use(statement);
        EntityTraits<E>::bind(statement, object);
        return runWrite(connection, statement,
                        "Could not insert a " + std::string(E::entityName()) + " object");
      }});
}

template <class E>
void VxManagedObjectContext::update(E object) {
  changes_.push_back(PendingChange{
      std::string(E::entityName()), PendingChange::Kind::update,
      [object = std::move(object)](Connection& connection) -> StoreResult<std::size_t> {
        static const std::string& sql =
            *new std::string(store_internal::updateSql<E>());  // never destroyed: used until exit
        auto prepared = connection.prepare(sql);
        if (!prepared) return prepared.error();
        auto& statement = *prepared.value();
        StatementUse use(statement);
        EntityTraits<E>::bind(statement, object);
        // The row selector is the parameter after the columns: an entity with four columns binds
        // rowId to parameter 5.
        statement.bind(static_cast<int>(EntityTraits<E>::columns.size()) + 1, object.rowId);
        return runWrite(connection, statement,
                        "Could not update a " + std::string(E::entityName()) + " object");
      }});
}

template <class E>
void VxManagedObjectContext::deleteObjects(std::vector<Predicate> predicates) {
  changes_.push_back(PendingChange{
      std::string(E::entityName()), PendingChange::Kind::remove,
      [predicates = std::move(predicates)](Connection& connection) -> StoreResult<std::size_t> {
        auto where = store_internal::whereClause<E>(predicates);
        if (!where) return where.error();
        // A whereClause failure surfaces when the save runs, not when the deletion is queued. The
        // DELETE has no other placeholders, so predicate values fill them from 1.
        auto prepared = connection.prepare("DELETE FROM " + std::string(E::entityName()) + where.value());
        if (!prepared) return prepared.error();
        auto& statement = *prepared.value();
        StatementUse use(statement);
        store_internal::bindPredicates(statement, predicates, 1);
        return runWrite(connection, statement,
                        "Could not delete " + std::string(E::entityName()) + " objects");
      }});
}

StoreResult<SaveSummary> VxManagedObjectContext::save() {
  // The list is moved out and cleared before apply, so it is dropped whether the save succeeds or
  // fails. An empty list returns an empty summary without reaching the store.
  auto changes = std::move(changes_);
  changes_.clear();
  if (changes.empty()) return SaveSummary{};
  return store_->apply(changes);
}

// Explicit instantiations for the four entities: the templates are defined only here, so other
// entities can't be used with this context.
#define PULSEGRAM_CONTEXT_ENTITY(E)                   \
  template void VxManagedObjectContext::insert<E>(E); \
  template void VxManagedObjectContext::update<E>(E); \
  template void VxManagedObjectContext::deleteObjects<E>(std::vector<Predicate>);
PULSEGRAM_CONTEXT_ENTITY(DBRequestBuffer)
PULSEGRAM_CONTEXT_ENTITY(DBAnalyticsClient)
PULSEGRAM_CONTEXT_ENTITY(DBUser)
PULSEGRAM_CONTEXT_ENTITY(DBSession)
#undef PULSEGRAM_CONTEXT_ENTITY

}  // namespace pulsegram
