// The one way to open a transaction that writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"

namespace parlivox {

// Opens a transaction that holds the global lock, so that all of them, in every process, run one after another.
// Time spent inside is taken from every other writer: hash, parse and read what you can beforehand.
//
// Writers who queue at the same time share one database transaction and its commit (see pg/group_commit.h): each runs
// in its turn, in a savepoint, and fails alone. The commit answers once all their writes are durable.
//
// When the context carries an `Actor`, the audit triggers are told who acts, and the caller is checked again after the
// wait for the lock. One that has lost its session, role or lease meanwhile is forbidden.
//
// `reads` are what the caller will ask first: they travel with that check (see Transaction::prefetch).
Result<Transaction> begin(App& app, const Context& context, std::vector<pg::Statement> reads = {});

// As `begin`, but in a transaction that no other writer shares, so that what it reads was committed or is its own: for
// work that acts outside the database on what it reads, such as removing a blob that no live row names, which a
// shared commit that failed could not take back.
Result<Transaction> beginAlone(App& app, const Context& context);

// The check that `begin` makes of the context's `Actor`, if it has one: forbidden once it may no longer act.
Result<> checkCallerAgain(const Querier& db, const Context& context);

// Names the authority that the audit rows written from here on cite.
Result<> setAuthorizationLabel(const Querier& tx, std::string_view label);

// The identifier that the audit layer gives a management request, as a value of its context.
struct ManagementRequestID {
  std::string value;
};

// Empty outside a management request.
std::string_view managementRequestID(const Context& context);

}  // namespace parlivox
