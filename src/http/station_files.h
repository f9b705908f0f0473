// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The station's daily data files over HTTP, by name, from the data folder and from
// nowhere else.

#include "http/http_server.h"

#include <QString>

#include <string_view>

namespace duskel {

// The file name of the data folder as a response: 200 with the bytes and the content
// type of its layout, or 404 for a name the station does not write (which is every
// name with "/", "\", NUL or ".."), for a name that is not a regular file of the
// folder itself (a symbolic link is never followed) and for one that cannot be read.
// name is taken as it is: the path was decoded once already. A file larger than
// maxBytes is not read (500).
HttpResponse stationFileResponse(const QString &folder, std::string_view name, std::size_t maxBytes);

// "/files/<name>" by stationFileResponse, the route the pages link the files by.
HttpRoute stationFilesRoute(const QString &folder, std::size_t maxBytes);

} // namespace duskel
