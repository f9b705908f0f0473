// SPDX-License-Identifier: GPL-3.0-or-later
#include "http_server.h"

#include "connection_stream.h"

#include "core/kept_signal_disposition.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

namespace duskel {
namespace {

// Connections that arrive while every thread is busy wait in this kernel queue until a thread
// accepts them.
constexpr int kListenBacklog = 64;
// How long a thread waits after accept fails for want of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Texts a refusal in the error handler; any status not listed gets "Error", so 503 would read "503
// Error".
std::string reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

// The comparison is exact and case-sensitive: "get" is not a read method and is refused with 405.
bool isReadMethod(const std::string &method) { return method == "GET" || method == "HEAD"; }

// A body announced in any way: the server takes none.
bool hasBody(const httplib::Request &request)
{
    // Any Transfer-Encoding counts as a body, and so does any Content-Length text other than
    // exactly "0". "00" therefore gets 413.
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

// Erasing first leaves one value for the name, so a handler's header replaces a default of the
// same name instead of adding a second.
void setHeader(httplib::Response &response, const std::string &name, const std::string &value)
{
    response.headers.erase(name);
    response.headers.emplace(name, value);
}

// set_content also sets the Content-Type header from contentType.
void fill(httplib::Response &response, const HttpResponse &from)
{
    response.status = from.status;
    for (const auto &[name, value] : from.headers)
        setHeader(response, name, value);
    response.set_content(from.body, from.contentType);
}

// Set as the dispatcher's default headers, so parser refusals carry them as well as route answers.
httplib::Headers securityHeaders()
{
    return {
        {"Content-Security-Policy", "default-src 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"},
        // Ranges are ignored (see serveConnections).
        {"Accept-Ranges", "none"},
    };
}

// cpp-httplib's server for its parser and its response writer; the sockets, threads
// and limits are ours.
class Dispatcher : public httplib::Server {
public:
    using httplib::Server::process_request;
};

// A sockaddr for an IPv4 or IPv6 text address.
struct SocketAddress {
    // Large enough for either family; the address family decides which view of it is filled.
    sockaddr_storage storage{};
    // The part of storage that bind reads; it stays 0 until a family matches.
    socklen_t length = 0;
};

// Takes only literal addresses, tried as IPv4 first, then IPv6. There is no name lookup, so
// "localhost" gives nullopt and start reports "not an IP address".
std::optional<SocketAddress> socketAddress(const ListenAddress &address)
{
    SocketAddress result;
    const std::string host = address.host.toStdString();
    // v4 and v6 view the same zeroed storage; only the view whose family parsed is completed and
    // its length recorded.
    auto &v4 = reinterpret_cast<sockaddr_in &>(result.storage);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(result.storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(address.port);
        result.length = sizeof v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        result.length = sizeof v6;
    } else {
        return std::nullopt;
    }
    return result;
}

Failure listenFailure(const ListenAddress &address, const std::string &cause)
{
    return Failure{"Listening for HTTP on " + listenAddressText(address).toStdString() + " failed: " + cause};
}

} // namespace

// Captures the two pointers, not the texts, so both must outlive every copy of the handler; each
// call copies them into the response.
HttpHandler fixedResponse(const char *contentType, const char *body)
{
    return [contentType, body](const HttpRequest &) {
        HttpResponse response;
        response.contentType = contentType;
        response.body = body;
        return response;
    };
}

// The newline is appended here, so "404 Not Found" is sent as "404 Not Found\n".
HttpResponse plainResponse(int status, std::string text)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(text) + "\n";
    return response;
}

// Owned by HttpServer and shared by every thread and by the dispatcher's handlers, which hold
// references to it. Routes and limits are only read once the threads run.
struct HttpServer::Running {
    HttpLimits limits;
    std::vector<HttpRoute> routes;
    UniqueFd listening;
    UniqueFd stop;
    quint16 port = 0;
    Dispatcher dispatcher;
    std::vector<std::thread> threads;

    Running(const HttpLimits &withLimits, std::vector<HttpRoute> withRoutes)
        : limits(withLimits), routes(std::move(withRoutes))
    {
    }

    HttpResponse answer(const httplib::Request &request) const;
    void serveConnections();
};

// Checks run in a fixed order: method, then body, then the first route in vector order that
// matches. With a prefix "/files/" listed before an exact "/files/a", the prefix route answers
// "/files/a".
HttpResponse HttpServer::Running::answer(const httplib::Request &request) const
{
    if (!isReadMethod(request.method)) {
        HttpResponse refused = plainResponse(405, "405 Method Not Allowed");
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    if (hasBody(request))
        return plainResponse(413, "413 Content Too Large: a request takes no body");

    for (const HttpRoute &route : routes) {
        // A prefix route also matches its own path, so "/files/" reaches the handler with an empty
        // remainder.
        const bool matches = route.prefix ? request.path.starts_with(route.path) : request.path == route.path;
        if (!matches)
            continue;
        HttpRequest asked{request.method, request.path, {}};
        for (const auto &[name, value] : request.params)
            asked.query.emplace(name, value);
        // Only std::exception is turned into a 500; the body limit is checked on the handler's
        // result, not while it is built.
        try {
            HttpResponse response = route.handler(asked);
            if (response.body.size() > limits.responseBytes)
                return plainResponse(500, "500 Internal Server Error: the response is too large");
            return response;
        } catch (const std::exception &) {
            return plainResponse(500, "500 Internal Server Error");
        }
    }
    return plainResponse(404, "404 Not Found");
}

// Each thread runs this loop, one connection at a time. Poll has no timeout; only the stop
// descriptor or a poll error ends the loop.
void HttpServer::Running::serveConnections()
{
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{listening.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
        // An error other than EINTR ends this thread alone; the others keep serving.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        // The eventfd is never read, so once written it stays readable and every thread sees the
        // stop, not just one.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        // Every idle thread wakes for a connection; one of them gets it.
        UniqueFd connection(::accept4(listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // With a non-blocking socket, losing the race to another thread fails here and simply
        // polls again. Without the pause, running out of descriptors would spin, since the
        // listening socket stays readable.
        if (!connection.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        // The stream borrows the descriptor; connection closes it at the end of this iteration,
        // after finish.
        ConnectionStream stream(connection.get(), stop.get(), limits);
        bool closedByClient = false;
        // One request per connection: the response says "Connection: close".
        dispatcher.process_request(stream, true, closedByClient, [](httplib::Request &request) {
            // Ranges are ignored: a response is sent whole, never as parts.
            request.ranges.clear();
        });
        stream.finish();
    }
}

// Steps run in order: build the state, open, bind and listen, read back the port, create the stop
// descriptor, set up the dispatcher, then start the threads. Any failure before the threads start
// returns with running destroyed, which closes whatever descriptors were already opened.
Expected<std::unique_ptr<HttpServer>> HttpServer::start(const ListenAddress &address,
                                                        std::vector<HttpRoute> routes, const HttpLimits &limits)
{
    // This server writes with MSG_NOSIGNAL and leaves the process's signals as they were.
    std::unique_ptr<Running> running;
    {
        // The guard covers only the construction of Running, where the Dispatcher is built.
        const KeptSignalDisposition pipe(SIGPIPE);
        running = std::make_unique<Running>(limits, std::move(routes));
    }

    const auto where = socketAddress(address);
    if (!where)
        return listenFailure(address, "not an IP address");
    running->listening =
        UniqueFd(::socket(where->storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!running->listening.valid())
        return listenFailure(address, std::strerror(errno));
    const int on = 1;
    ::setsockopt(running->listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (where->storage.ss_family == AF_INET6)
        ::setsockopt(running->listening.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(running->listening.get(), reinterpret_cast<const sockaddr *>(&where->storage), where->length) !=
            0 ||
        ::listen(running->listening.get(), kListenBacklog) != 0)
        return listenFailure(address, std::strerror(errno));
    // Reads back the bound address, which is the only way to learn the port chosen when port 0 was
    // asked for.
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    ::getsockname(running->listening.get(), reinterpret_cast<sockaddr *>(&bound.storage), &bound.length);
    running->port =
        ntohs(bound.storage.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 &>(bound.storage).sin6_port
                                                  : reinterpret_cast<const sockaddr_in &>(bound.storage).sin_port);
    // Created last before the threads, which all poll it alongside the listening socket.
    running->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!running->stop.valid())
        return listenFailure(address, std::strerror(errno));

    // Stays valid for the handlers and threads because Running lives on the heap and its
    // unique_ptr is moved into HttpServer, not the object itself.
    Running &state = *running;
    state.dispatcher.set_default_headers(securityHeaders());
    state.dispatcher.set_payload_max_length(0);
    // Answers every request before httplib's own routing, so the dispatcher needs no routes of its
    // own.
    state.dispatcher.set_pre_routing_handler(
        [&state](const httplib::Request &request, httplib::Response &response) {
            fill(response, state.answer(request));
            return httplib::Server::HandlerResponse::Handled;
        });
    // The parser's own refusals (a bad request line, a head too long, a method it does
    // not know) get a text, and an unknown method 405 as any other but GET and HEAD.
    state.dispatcher.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &request, httplib::Response &response) {
            // The parser answers 400 for a method it does not know; such a request becomes 405
            // like any other non-read method. An empty method means the request line could not be
            // read, so it stays 400.
            if (!request.method.empty() && !isReadMethod(request.method) && response.status == 400) {
                response.status = 405;
                setHeader(response, "Allow", "GET, HEAD");
            }
            // A body already set, such as one from answer, is kept. An empty 414, for example,
            // gets "414 URI Too Long\n".
            if (response.body.empty())
                response.set_content(plainResponse(response.status, std::to_string(response.status) + " " +
                                                                        reasonPhrase(response.status))
                                         .body,
                                     "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Unhandled;
        }));

    // From here the destructor stops and joins whatever threads did start.
    std::unique_ptr<HttpServer> server(new HttpServer(std::move(running)));
    try {
        // Reserving first keeps emplace_back from reallocating. A thread that cannot start throws
        // system_error, and the destructor then stops and joins the threads already running.
        state.threads.reserve(std::size_t(limits.connections));
        for (int i = 0; i < limits.connections; ++i)
            state.threads.emplace_back([&state] { state.serveConnections(); });
    } catch (const std::system_error &error) {
        return listenFailure(address, std::string("starting its threads: ") + error.what());
    }
    return server;
}

HttpServer::HttpServer(std::unique_ptr<Running> running) : running_(std::move(running)) {}

// One write wakes every thread through its poll or a ConnectionStream wait. Joining before
// running_ is destroyed keeps Running alive while any thread still uses it; its descriptors close
// only afterwards.
HttpServer::~HttpServer()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(running_->stop.get(), &one, sizeof one);
    for (std::thread &thread : running_->threads)
        thread.join();
}

// The value read back by getsockname in start.
quint16 HttpServer::port() const { return running_->port; }

} // namespace duskel
