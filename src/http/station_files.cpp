// SPDX-License-Identifier: GPL-3.0-or-later
#include "station_files.h"

#include "datalog/station_file_names.h"
#include "unique_fd.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace duskel {
namespace {

constexpr std::string_view kFilesPath = "/files/";

std::string contentTypeOf(std::string_view name)
{
    return name.ends_with(".csv") ? "text/csv; charset=utf-8" : "text/plain; charset=utf-8";
}

HttpResponse notFound() { return plainResponse(404, "404 Not Found"); }

} // namespace

HttpResponse stationFileResponse(const QString &folder, std::string_view name, std::size_t maxBytes)
{
    if (!isStationFileName(name))
        return notFound();
    const UniqueFd directory(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid())
        return notFound();
    // The name is a plain name, so that it is looked up in the folder alone; with
    // O_NOFOLLOW a symbolic link there is not opened (ELOOP), wherever it points.
    const std::string plainName(name);
    const UniqueFd file(
        ::openat(directory.get(), plainName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return notFound();
    if (std::size_t(status.st_size) > maxBytes)
        return plainResponse(500, "500 Internal Server Error: the file is too large to send");

    HttpResponse response;
    response.contentType = contentTypeOf(name);
    response.headers.emplace_back("Cache-Control", "no-cache");
    // A file grows while it is read: what it held at fstat is what is sent, at most.
    response.body.resize(std::size_t(status.st_size));
    std::size_t got = 0;
    while (got < response.body.size()) {
        const ssize_t n = ::read(file.get(), response.body.data() + got, response.body.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return notFound();
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    response.body.resize(got);
    return response;
}

HttpRoute stationFilesRoute(const QString &folder, std::size_t maxBytes)
{
    return {std::string(kFilesPath), true, [folder, maxBytes](const HttpRequest &request) {
                return stationFileResponse(folder, std::string_view(request.path).substr(kFilesPath.size()),
                                           maxBytes);
            }};
}

} // namespace duskel
