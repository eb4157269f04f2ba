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

}  // namespace parlivox::bench
