// What the database alone can do: pgbench, running the very statements that the server runs for a request.
//
// The statements are taken from the database's log of a real request, so they cannot drift from the server's.
#pragma once

#include <functional>

#include "bench/client.h"

namespace parlivox::bench {

// Makes the request of one client, and gives those of its values that must differ each time it is repeated.
using Probe = std::function<std::vector<std::string>(Client&, int index)>;

// Requests a second, with prepared statements.
double referenceRate(World& world, int clients, Duration duration, const Probe& probe);

// What any server could reach on this database with one durable commit per write: pgbench running trigger-free
// models, on tables of their own, under the server's global lock. Transactions a second.
struct Models {
  double floor;          // the lock and one insert
  double send_in_steps;  // a text send to ten members, in 11 round trips
  double send_at_once;   // the same in one round trip, a function
};

Models modelRates(World& world, int clients, Duration duration);

}  // namespace parlivox::bench
