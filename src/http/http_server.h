// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A small read-only HTTP server for the station's pages. Requests are parsed by
// cpp-httplib; this layer keeps every limit itself: at most HttpLimits::connections
// open at once (one thread each, started with the server; a connection beyond them
// waits in the kernel's queue until one closes), a request head of at most
// requestHeadBytes, GET and HEAD only (any other method 405), no request body, one
// request per connection, and the security headers on every response. Routes are
// handlers Request -> Response; they run on the server's threads, several at once,
// never on the thread that started the server.

#include "core/failure.h"
#include "core/listen_address.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace duskel {

struct HttpLimits {
    int connections = 32;
    // The request line and the headers, in all.
    std::size_t requestHeadBytes = 8 * 1024;
    // A connection that sends nothing for this long is closed.
    std::chrono::milliseconds idle{30'000};
    // The whole request head must have arrived by then, however slowly it trickles in.
    std::chrono::milliseconds requestHead{60'000};
    // A client that takes no part of the response for this long is given up.
    std::chrono::milliseconds write{30'000};
    // A handler's body beyond this is not sent: 500 instead.
    std::size_t responseBytes = 16 * 1024 * 1024;
};

struct HttpRequest {
    std::string method; // "GET" or "HEAD"
    std::string path;   // percent-decoded once, without the query; may hold any byte
    std::multimap<std::string, std::string> query;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body; // a HEAD request gets the headers of it without it
    // Added to the security headers; one here replaces the default of that name
    // ("Cache-Control": "no-store" unless a handler says otherwise).
    std::vector<std::pair<std::string, std::string>> headers;
};

// A short text/plain response ("404 Not Found").
HttpResponse plainResponse(int status, std::string text);

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

// Answers every request with body, a text of the program's own (a style sheet, a
// script: the pages' security policy allows only those served from the page's own
// routes, never inline).
HttpHandler fixedResponse(const char *contentType, const char *body);

struct HttpRoute {
    std::string path; // "/status"; with prefix, every path that begins so ("/files/")
    bool prefix = false;
    HttpHandler handler;
};

class HttpServer {
public:
    // Listens on address (port 0: any free one) and starts the threads; the failure
    // names the address and the cause.
    static Expected<std::unique_ptr<HttpServer>> start(const ListenAddress &address, std::vector<HttpRoute> routes,
                                                       const HttpLimits &limits = {});

    // Stops at once: closes the listening socket and every connection, even in the
    // middle of a request, and joins the threads.
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // The port listened on (the one chosen when the address asked for port 0).
    quint16 port() const;

private:
    struct Running;
    explicit HttpServer(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};

} // namespace duskel
