// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The network at a glance, read-only, from the database: / lists every station (its
// place, online or offline, the age of its newest reading, its newest MPSAS, last
// night's darkest value and verdict; a station silent for more than three of its
// intervals stands out), /station/ID shows tonight's chart and the last 30 nights'
// heat map, /api/stations and /api/station/ID/nights give the same as JSON. Every
// text from the network is escaped where it goes.

#include "collector/reading_store.h"
#include "core/failure.h"
#include "core/listen_address.h"
#include "http/http_server.h"

#include <memory>

namespace duskel {

// The routes on a store that each request opens anew (its own connection, on the
// server's thread).
std::vector<HttpRoute> networkRoutes(const DatabaseTarget &database);

Expected<std::unique_ptr<HttpServer>> startNetworkPage(const ListenAddress &address,
                                                       const DatabaseTarget &database);

} // namespace duskel
