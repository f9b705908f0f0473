// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP layer over loopback, spoken to in raw bytes so that malformed requests can
// be sent: its routes, its refusals and limits, the data folder's files by name, and
// the escaping of texts it did not write.

#include "core/text_escape.h"
#include "datalog/station_file_names.h"
#include "http/http_server.h"
#include "http/station_files.h"
#include "http_client.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <thread>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// The instrument ID of every escaping case: markup, quotes of both kinds, an ampersand.
const QString kHostileId = QStringLiteral("<script>alert(1)</script>\"&'");

// Linux lists one entry per thread of this process under /proc/self/task. The tests use this to
// watch the server's threads appear and go away.
int threadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// On failure, QVERIFY and QCOMPARE return only from this helper. The calling test goes on, though
// the failure is recorded. The count compare catches a short write.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// initTestCase fills one temporary data folder and starts one shared server_, which the
// data-driven tests and most single tests use. Tests that need other limits or addresses start
// their own server with startServer. QtTest runs initTestCase before any _data slot, so the rows
// can use the file contents set there.
class HttpTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void stationFileNames_data();
    void stationFileNames();
    void escaping_data();
    void escaping();

    void routes_data();
    void routes();
    void refusals_data();
    void refusals();
    void files_data();
    void files();
    void hostileTextThroughAPage();

    void connectionsBeyondTheLimitWait();
    void silentAndTricklingClientsAreClosed();
    void floodLeavesTheServerAsItWas();
    void listensOnIPv6Loopback();
    void handlersRunOffTheCallersThread();
    void stopsInTheMiddleOfARequest();
    void addressInUseIsAFailure();
    void pipeSignalLeftAsItWas();

private:
    // Starts a server with the test routes. On failure it logs the error and returns null, which
    // callers catch with QVERIFY(server).
    std::unique_ptr<HttpServer> startServer(const HttpLimits &limits = testLimits(),
                                            const ListenAddress &address = {});
    static HttpLimits testLimits();

    // Holds data/ and the files beside it that must never be served.
    QTemporaryDir root_;
    QString folder_;
    // The exact bytes written to the three station files, which the files rows expect back
    // unchanged.
    QByteArray plainFile_;
    QByteArray csvFile_;
    QByteArray standardFile_;
    std::unique_ptr<HttpServer> server_;
    // Set from server threads and read by the test thread, hence atomic.
    std::atomic<bool> handlerOnCallersThread_{false};
    // Set in initTestCase, before the server starts, to the thread running the tests.
    std::thread::id callersThread_;
};

// 3 s for idle and head time keeps ordinary exchanges from being cut. Other fields keep their
// defaults, including responseBytes, from which /huge is sized.
HttpLimits HttpTest::testLimits()
{
    HttpLimits limits;
    limits.idle = 3s;
    limits.requestHead = 3s;
    return limits;
}

std::unique_ptr<HttpServer> HttpTest::startServer(const HttpLimits &limits, const ListenAddress &address)
{
    // Routes match the whole path only: /hello/x gets 404, as routes_data expects.
    std::vector<HttpRoute> routes{
        {"/hello", false, [](const HttpRequest &) { return plainResponse(200, "hello"); }},
        {"/where", false,
         [this](const HttpRequest &request) {
             // Any call on the test thread is remembered; handlersRunOffTheCallersThread expects
             // none.
             if (std::this_thread::get_id() == callersThread_)
                 handlerOnCallersThread_ = true;
             // Echoes the decoded path and the night parameter, or - when there is none. This lets
             // routes_data see how often each is decoded.
             const auto night = request.query.find("night");
             return plainResponse(200, request.path + " " +
                                           (night == request.query.end() ? std::string("-") : night->second));
         }},
        {"/station", false,
         [](const HttpRequest &) {
             HttpResponse page;
             page.contentType = "text/html; charset=utf-8";
             // The same escaped text goes into an attribute and into element text, so both
             // positions are checked.
             page.body = ("<p title=\"" + htmlEscaped(kHostileId) + "\">" + htmlEscaped(kHostileId) + "</p>")
                             .toStdString();
             return page;
         }},
        {"/station.json", false,
         [](const HttpRequest &) {
             HttpResponse json;
             json.contentType = "application/json";
             json.body = jsonText(QJsonObject{{QStringLiteral("instrument_id"), kHostileId}}).toStdString();
             return json;
         }},
        {"/throws", false, [](const HttpRequest &) -> HttpResponse { throw std::runtime_error("no"); }},
        {"/huge", false,
         [](const HttpRequest &) { return plainResponse(200, std::string(testLimits().responseBytes, 'x')); }},
        {"/cached", false,
         [](const HttpRequest &) {
             HttpResponse response = plainResponse(200, "cached");
             // A route's own Cache-Control takes the place of the default no-store; routes checks
             // that only one is then sent.
             response.headers.emplace_back("Cache-Control", "max-age=60");
             return response;
         }},
        stationFilesRoute(folder_, 1024 * 1024),
    };
    auto started = HttpServer::start(address, std::move(routes), limits);
    if (!started) {
        qWarning("%s", started.error().c_str());
        return nullptr;
    }
    // take moves the server out of the result, which is why the result is passed through
    // std::move.
    return std::move(started).take();
}

// callersThread_ is set before the server starts, so no handler can run before the test thread is
// known.
void HttpTest::initTestCase()
{
    QVERIFY(root_.isValid());
    callersThread_ = std::this_thread::get_id();
    folder_ = root_.filePath(QStringLiteral("data"));
    QVERIFY(QDir().mkpath(folder_));
    const QDir data(folder_);

    // Files as the writers leave them; a CR, a NUL and a byte above ASCII show that
    // the bytes are sent as they are.
    plainFile_ = "# UTC Date & Time, Local Date & Time, Temperature, Counts, Frequency, MSAS\n"
                 "2024-03-09T20:40:05.000 2024-03-09T21:40:05.000 12.5 20 22921 21.34\r\n\xff\x00"_ba;
    csvFile_ = "UTC Date,Local Date,MPSAS\n2024-03-09T20:40:05.000,2024-03-09T21:40:05.000,21.34\n";
    standardFile_ = "# Definition of the community standard for skyglow observations 1.0\r\n";
    writeBytes(data.filePath(QStringLiteral("duskel_2024_03_09.dat")), plainFile_);
    writeBytes(data.filePath(QStringLiteral("duskel_2024_03_09.csv")), csvFile_);
    writeBytes(data.filePath(QStringLiteral("duskel_2024_03_09_station-7.dat")), standardFile_);

    // What must never be served: files beside the folder, and ways out of it.
    writeBytes(root_.filePath(QStringLiteral("outside.txt")), "secret outside the folder\n");
    writeBytes(root_.filePath(QStringLiteral("duskel_2024_03_01.dat")), "secret station-named file outside\n");
    writeBytes(data.filePath(QStringLiteral("notes.txt")), "not a station file\n");
    writeBytes(data.filePath(QStringLiteral("duskel_2024_02_30.dat")), "a day that is none\n");
    // These links all have valid station names: one absolute and one relative out of the folder,
    // one to a system file, and one to a real station file inside. Every one must be refused.
    QVERIFY(QFile::link(root_.filePath(QStringLiteral("duskel_2024_03_01.dat")),
                        data.filePath(QStringLiteral("duskel_2024_03_10.dat"))));
    QVERIFY(QFile::link(QStringLiteral("../duskel_2024_03_01.dat"),
                        data.filePath(QStringLiteral("duskel_2024_03_11.csv"))));
    QVERIFY(QFile::link(QStringLiteral("/etc/passwd"), data.filePath(QStringLiteral("duskel_2024_03_12.dat"))));
    QVERIFY(QFile::link(data.filePath(QStringLiteral("duskel_2024_03_09.dat")),
                        data.filePath(QStringLiteral("duskel_2024_03_13.dat"))));
    // A folder with a station's name, which must also be refused.
    QVERIFY(data.mkdir(QStringLiteral("duskel_2024_03_14.dat")));

    // Started last, once every file and link exists and callersThread_ is set.
    server_ = startServer();
    QVERIFY(server_);
}

// Accepted names are duskel_, then a real calendar date as YYYY_MM_DD, then .dat or .csv. The
// standard layout adds an ID and allows .dat only. IDs take letters, digits, dots, dashes and
// underscores, but the ID .. is refused. For example, ___ is the ID __ and passes, while ...dat is
// the ID .. and fails.
void HttpTest::stationFileNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("written");

    QTest::newRow("plain") << "duskel_2024_03_09.dat"_ba << true;
    QTest::newRow("csv") << "duskel_2024_03_09.csv"_ba << true;
    QTest::newRow("standard") << "duskel_2024_03_09_station-7.dat"_ba << true;
    QTest::newRow("standard, ID with dots and underscores") << "duskel_2024_12_31_a.b_c.dat"_ba << true;
    QTest::newRow("leap day") << "duskel_2024_02_29.dat"_ba << true;

    // The date is checked as a calendar day: 29 February only in a leap year, and never the 30th.
    QTest::newRow("no leap day") << "duskel_2023_02_29.dat"_ba << false;
    QTest::newRow("day 30 of February") << "duskel_2024_02_30.dat"_ba << false;
    QTest::newRow("month 13") << "duskel_2024_13_01.dat"_ba << false;
    QTest::newRow("short year") << "duskel_204_03_09.dat"_ba << false;
    QTest::newRow("dashes") << "duskel_2024-03-09.dat"_ba << false;
    QTest::newRow("standard, csv") << "duskel_2024_03_09_station.csv"_ba << false;
    QTest::newRow("standard, empty ID") << "duskel_2024_03_09_.dat"_ba << false;
    QTest::newRow("standard, ID '..' as written") << "duskel_2024_03_09___.dat"_ba << true;
    QTest::newRow("standard, ID '..' as it is") << "duskel_2024_03_09_...dat"_ba << false;
    QTest::newRow("standard, ID with space") << "duskel_2024_03_09_a b.dat"_ba << false;
    QTest::newRow("upper case") << "DUSKEL_2024_03_09.DAT"_ba << false;
    QTest::newRow("other extension") << "duskel_2024_03_09.txt"_ba << false;
    QTest::newRow("trailing dot") << "duskel_2024_03_09.dat."_ba << false;
    QTest::newRow("other prefix") << "other_2024_03_09.dat"_ba << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("dot dot") << ".."_ba << false;
    QTest::newRow("in a folder") << "x/duskel_2024_03_09.dat"_ba << false;
    QTest::newRow("absolute") << "/duskel_2024_03_09.dat"_ba << false;
    QTest::newRow("backslash") << "..\\duskel_2024_03_09.dat"_ba << false;
    // The _ba literal keeps the NUL inside, so the name carries it.
    QTest::newRow("NUL inside") << "duskel_2024_03_09.dat\0.txt"_ba << false;
    QTest::newRow("percent") << "duskel_2024_03_09%2Edat"_ba << false;
    // This name is 18 + 240 + 4 = 262 bytes long.
    QTest::newRow("too long for a name") << "duskel_2024_03_09_" + QByteArray(240, 'a') + ".dat" << false;
}

void HttpTest::stationFileNames()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, written);
    // The view is built with an explicit size, so an embedded NUL stays inside it.
    QCOMPARE(isStationFileName(std::string_view(name.constData(), std::size_t(name.size()))), written);
}

void HttpTest::escaping_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QByteArray>("json");

    QTest::newRow("script") << kHostileId
                            << QStringLiteral("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;")
                            << R"("\u003cscript\u003ealert(1)\u003c/script\u003e\"\u0026'")"_ba;
    QTest::newRow("plain") << QStringLiteral("Station 7, Kanzelhöhe") << QStringLiteral("Station 7, Kanzelhöhe")
                           << "\"Station 7, Kanzelh\xc3\xb6he\""_ba;
    QTest::newRow("control characters") << QStringLiteral("a\x1b[2Jb\tc\nd\x7f") << QStringLiteral("a?[2Jb\tc\nd?")
                                        << R"("a\u001b[2Jb\tc\nd)"
                                           "\x7f\""_ba;
    QTest::newRow("backslash and line separator")
        << QStringLiteral("\\ \u2028") << QStringLiteral("\\ \u2028") << R"("\\ \u2028")"_ba;
}

void HttpTest::escaping()
{
    QFETCH(QString, text);
    QFETCH(QString, html);
    QFETCH(QByteArray, json);
    QCOMPARE(htmlEscaped(text), html);
    QCOMPARE(jsonString(text), json);
}

// Rows are raw GET requests, and routes also sends each one as HEAD. Plain bodies end in the
// newline that plainResponse adds.
void HttpTest::routes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("cacheControl");

    const QByteArray text = "text/plain; charset=utf-8";
    QTest::newRow("GET") << get("/hello") << 200 << text << "hello\n"_ba
                         << "no-store"_ba;
    QTest::newRow("HTTP/1.0") << "GET /hello HTTP/1.0\r\n\r\n"_ba << 200 << text << "hello\n"_ba
                              << "no-store"_ba;
    QTest::newRow("keep-alive asked, closed all the same")
        << "GET /hello HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"_ba << 200 << text << "hello\n"_ba
        << "no-store"_ba;
    QTest::newRow("empty body announced")
        << "GET /hello HTTP/1.1\r\nContent-Length: 0\r\n\r\n"_ba << 200 << text << "hello\n"_ba
        << "no-store"_ba;
    // %2D becomes -, and %25 becomes %. The resulting %09 is left as text, which shows a single
    // decoding.
    QTest::newRow("query, decoded once")
        << get("/where?night=2024%2D03%2509") << 200 << text << "/where 2024-03%09\n"_ba
        << "no-store"_ba;
    // %65 is e, so the route is matched after the path is decoded. With no night parameter, the
    // answer shows -.
    QTest::newRow("path decoded once") << get("/wh%65re") << 200 << text << "/where -\n"_ba
                                       << "no-store"_ba;
    // Overlapping ranges are not honoured; the whole body comes with 200.
    QTest::newRow("a range, ignored") << "GET /hello HTTP/1.1\r\nRange: bytes=0-1,0-1,0-1\r\n\r\n"_ba << 200
                                      << text << "hello\n"_ba
                                      << "no-store"_ba;
    QTest::newRow("a handler's own cache rule") << get("/cached") << 200 << text << "cached\n"_ba
                                                << "max-age=60"_ba;
    QTest::newRow("unknown path") << get("/nothing") << 404 << text << "404 Not Found\n"_ba
                                  << "no-store"_ba;
    QTest::newRow("route as a prefix only") << get("/hello/x") << 404 << text << "404 Not Found\n"_ba
                                            << "no-store"_ba;
    QTest::newRow("handler throws") << get("/throws") << 500 << text << "500 Internal Server Error\n"_ba
                                    << "no-store"_ba;
    // As /huge is sized, its body is one byte over responseBytes.
    QTest::newRow("response too large")
        << get("/huge") << 500 << text << "500 Internal Server Error: the response is too large\n"_ba
        << "no-store"_ba;
}

// Every response: the status, type and body, the security headers, one request per
// connection; and HEAD the same headers without the body.
void HttpTest::routes()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, cacheControl);

    const Reply reply = exchange(server_->port(), request);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Type"), contentType);
    QCOMPARE(reply.body, body);
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(reply.header("Content-Security-Policy"), "default-src 'self'"_ba);
    QCOMPARE(reply.header("X-Content-Type-Options"), "nosniff"_ba);
    QCOMPARE(reply.header("Cache-Control"), cacheControl);
    // Exactly one Cache-Control header, even when a handler sets its own.
    QCOMPARE(reply.head.count("Cache-Control"), 1);
    QCOMPARE(reply.header("Connection"), "close"_ba);
    QVERIFY(reply.closedByServer);

    // The HEAD request is made by putting HEAD in place of GET. mid(3) keeps the space, so every
    // row must start with GET and a space.
    QVERIFY(request.startsWith("GET "));
    const Reply head = exchange(server_->port(), "HEAD" + request.mid(3));
    QCOMPARE(head.status, status);
    QCOMPARE(head.header("Content-Type"), contentType);
    // Content-Length gives the GET body's size, although no body is sent.
    QCOMPARE(head.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(head.header("Content-Security-Policy"), "default-src 'self'"_ba);
    QCOMPARE(head.header("Cache-Control"), cacheControl);
    QCOMPARE(head.body, QByteArray());
    QVERIFY(head.closedByServer);
    // The very same headers.
    QCOMPARE(head.head, reply.head);
}

// Methods are matched case-sensitively, so get is refused like the others. POST gets 405 with or
// without a body. GET with a body, sized or chunked, gets 413.
void HttpTest::refusals_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    for (const char *method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT", "BREW", "get"})
        QTest::addRow("%s", method) << QByteArray(method) + " /hello HTTP/1.1\r\nHost: station\r\n\r\n" << 405;
    QTest::newRow("POST with a body") << "POST /hello HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world"_ba << 405;
    QTest::newRow("POST, chunked")
        << "POST /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"_ba << 405;
    QTest::newRow("garbage method") << "\x01\x02\x7f /hello HTTP/1.1\r\n\r\n"_ba << 405;
    QTest::newRow("GET with a body") << "GET /hello HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"_ba << 413;
    QTest::newRow("GET, chunked")
        << "GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"_ba << 413;
    QTest::newRow("no version") << "GET /hello\r\n\r\n"_ba << 400;
    QTest::newRow("unknown version") << "GET /hello HTTP/2.7\r\n\r\n"_ba << 400;

    // The request line and the headers are 8 KiB in all, however they are split.
    QByteArray manyHeaders = "GET /hello HTTP/1.1\r\n";
    // 20 lines of about 515 bytes each come to over 10 KB, past 8192, though no single line is
    // long.
    for (int i = 0; i < 20; ++i)
        manyHeaders += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(500, 'a') + "\r\n";
    QTest::newRow("headers of 10 KB in short lines") << manyHeaders + "\r\n" << 400;
    QTest::newRow("one header of 9 KB") << "GET /hello HTTP/1.1\r\nX-Long: " + QByteArray(9000, 'a') + "\r\n\r\n"
                                        << 400;
    QTest::newRow("request line of 9 KB") << "GET /hello?" + QByteArray(9000, 'a') + " HTTP/1.1\r\n\r\n" << 400;
    // 100,000 bytes with no line ending at all.
    QTest::newRow("endless header lines") << "GET /hello HTTP/1.1\r\n" + QByteArray(100000, 'a') << 400;
    const QByteArray start = "GET /hello HTTP/1.1\r\nX-Filler: ";
    // start, the filler and the final two CRLFs add up to exactly 8192 bytes, which is allowed;
    // one filler byte more is refused.
    QTest::newRow("a head of just 8 KiB is served")
        << start + QByteArray(8192 - start.size() - 4, 'a') + "\r\n\r\n"
        << 200;
    QTest::newRow("a head one byte more is not") << start + QByteArray(8192 - start.size() - 3, 'a') + "\r\n\r\n"
                                                 << 400;
}

// After each refusal a fresh GET /hello must still work, so no refusal leaves the server unable to
// serve.
void HttpTest::refusals()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    const Reply reply = exchange(server_->port(), request);
    QCOMPARE(reply.status, status);
    QVERIFY(reply.closedByServer);
    QCOMPARE(reply.header("Content-Security-Policy"), "default-src 'self'"_ba);
    QCOMPARE(reply.header("X-Content-Type-Options"), "nosniff"_ba);
    QCOMPARE(reply.header("Cache-Control"), "no-store"_ba);
    QCOMPARE(reply.header("Content-Type"), "text/plain; charset=utf-8"_ba);
    if (status == 405)
        QCOMPARE(reply.header("Allow"), "GET, HEAD"_ba);
    // A refused request must not reach the handler, whose body is hello.
    if (status != 200)
        QVERIFY(!reply.body.contains("hello"));
    QCOMPARE(exchange(server_->port(), get("/hello")).body, "hello\n"_ba);
}

// Station files come back byte for byte, with a type chosen by extension. %5f is decoded to _
// before the name check. Each refused path gets the same 404 as a name that does not exist, so a
// refusal looks just like a missing file.
void HttpTest::files_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const QByteArray notFound = "404 Not Found\n";
    const QByteArray text = "text/plain; charset=utf-8";
    QTest::newRow("plain") << "/files/duskel_2024_03_09.dat"_ba << 200 << text << plainFile_;
    QTest::newRow("csv") << "/files/duskel_2024_03_09.csv"_ba << 200 << "text/csv; charset=utf-8"_ba << csvFile_;
    QTest::newRow("standard") << "/files/duskel_2024_03_09_station-7.dat"_ba << 200 << text << standardFile_;
    QTest::newRow("percent-encoded name") << "/files/duskel%5f2024_03_09.dat"_ba << 200 << text << plainFile_;

    const char *refused[] = {
        "/files/../outside.txt",
        "/files/%2e%2e/outside.txt",
        "/files/%2E%2E%2Foutside.txt",
        "/files/..%2Foutside.txt",
        "/files/%2F..%2Foutside.txt",
        "/files/..\\outside.txt",
        "/files/..%5Coutside.txt",
        "/files/%u002e%u002e/outside.txt",
        "/files/%252e%252e/outside.txt",
        "/files/../duskel_2024_03_01.dat",
        "/files/..%2Fduskel_2024_03_01.dat",
        "/files/.%2F..%2Fduskel_2024_03_01.dat",
        "/files/%00",
        "/files/duskel_2024_03_09.dat%00",
        "/files/duskel_2024_03_09.dat%00.txt",
        "/files//etc/passwd",
        "/files/%2Fetc%2Fpasswd",
        "/files/",
        "/files/.",
        "/files/notes.txt",
        "/files/duskel_2024_02_30.dat",
        "/files/duskel_2024_03_09.dat/",
        "/files/DUSKEL_2024_03_09.DAT",
        "/files/duskel_2024_03_15.dat",
        // Links out of the folder, a link within it, a folder with a station's name.
        "/files/duskel_2024_03_10.dat",
        "/files/duskel_2024_03_11.csv",
        "/files/duskel_2024_03_12.dat",
        "/files/duskel_2024_03_13.dat",
        "/files/duskel_2024_03_14.dat",
    };
    // The path itself is used as the row's name.
    for (const char *path : refused)
        QTest::newRow(path) << QByteArray(path) << 404 << text << notFound;
}

void HttpTest::files()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    const Reply reply = exchange(server_->port(), get(path));
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Type"), contentType);
    QCOMPARE(reply.body, body);
    QCOMPARE(reply.header("Content-Security-Policy"), "default-src 'self'"_ba);
    QCOMPARE(reply.header("X-Content-Type-Options"), "nosniff"_ba);
    // Served files carry no-cache; error answers carry no-store.
    QCOMPARE(reply.header("Cache-Control"), status == 200 ? "no-cache"_ba : "no-store"_ba);
}

// Both pages carry kHostileId escaped. Parsing the JSON back must give the original text exactly.
void HttpTest::hostileTextThroughAPage()
{
    const Reply page = exchange(server_->port(), get("/station"));
    QCOMPARE(page.status, 200);
    QCOMPARE(page.header("Content-Type"), "text/html; charset=utf-8"_ba);
    QCOMPARE(page.body, "<p title=\"&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;\">"
                        "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;&#39;</p>"_ba);

    const Reply json = exchange(server_->port(), get("/station.json"));
    QCOMPARE(json.status, 200);
    QCOMPARE(json.header("Content-Type"), "application/json"_ba);
    QCOMPARE(json.body, R"({"instrument_id":"\u003cscript\u003ealert(1)\u003c/script\u003e\"\u0026'"})"_ba);
    const QJsonDocument read = QJsonDocument::fromJson(json.body);
    QCOMPARE(read.object().value(QStringLiteral("instrument_id")).toString(), kHostileId);
}

// The limit's connections are served, one thread each; the next waits, unanswered,
// until one of them closes, and then is served.
void HttpTest::connectionsBeyondTheLimitWait()
{
    // 20 s of idle and head time keeps the 32 silent connections open for the whole test.
    HttpLimits limits = testLimits();
    limits.connections = 32;
    limits.idle = 20s;
    limits.requestHead = 20s;
    const int threadsBefore = threadCount();
    auto server = startServer(limits);
    QVERIFY(server);
    // The server starts one thread per allowed connection as soon as it starts.
    QCOMPARE(threadCount(), threadsBefore + limits.connections);

    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < limits.connections; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*silent.back(), server->port()));
    }
    QTcpSocket waiting;
    QVERIFY(connectTo(waiting, server->port()));
    waiting.write(get("/hello"));
    QVERIFY(waiting.waitForBytesWritten(replyWait()));
    // No answer within 300 ms: the 33rd connection waits while every thread holds a silent one.
    QVERIFY(!waiting.waitForReadyRead(300));

    // Answering one silent connection frees its thread, which then serves the waiting one.
    silent.front()->write(get("/hello"));
    QCOMPARE(readReply(*silent.front()).body, "hello\n"_ba);
    const Reply served = readReply(waiting);
    QCOMPARE(served.status, 200);
    QCOMPARE(served.body, "hello\n"_ba);

    // Destroying the sockets closes them; the thread count stays at the limit afterwards.
    silent.clear();
    QCOMPARE(exchange(server->port(), get("/hello")).body, "hello\n"_ba);
    QCOMPARE(threadCount(), threadsBefore + limits.connections);
    server.reset();
    // Destroying the server ends all of its threads.
    QCOMPARE(threadCount(), threadsBefore);
}

// Uses 200 ms idle time and 600 ms for the head. A silent connection is closed with no reply, a
// half-sent head gets 400, and a client sending a byte every 50 ms is still cut at the head limit.
// The lower bounds sit a little under the limits to allow for timer slack.
void HttpTest::silentAndTricklingClientsAreClosed()
{
    HttpLimits limits = testLimits();
    limits.idle = 200ms;
    limits.requestHead = 600ms;
    const auto server = startServer(limits);
    QVERIFY(server);

    QElapsedTimer timer;
    QTcpSocket silent;
    QVERIFY(connectTo(silent, server->port()));
    timer.start();
    const Reply nothing = readReply(silent);
    QVERIFY(nothing.closedByServer);
    QCOMPARE(nothing.head, QByteArray());
    QVERIFY2(timer.elapsed() >= 150 && timer.elapsed() < limitMs(3000), QByteArray::number(timer.elapsed()));

    QTcpSocket halfway;
    QVERIFY(connectTo(halfway, server->port()));
    halfway.write("GET /hello HTTP/1.1\r\nHost: sta");
    timer.restart();
    const Reply cut = readReply(halfway);
    QVERIFY(cut.closedByServer);
    QCOMPARE(cut.status, 400);
    QVERIFY2(timer.elapsed() >= 150 && timer.elapsed() < limitMs(3000), QByteArray::number(timer.elapsed()));

    // A byte every 50 ms is never idle for 200 ms, yet the head's time runs out.
    QTcpSocket trickle;
    QVERIFY(connectTo(trickle, server->port()));
    timer.restart();
    // At one byte per 50 ms, even the request line takes over a second, so the 600 ms head limit
    // runs out while sending.
    const QByteArray request = get("/hello") + QByteArray(200, 'x');
    qsizetype sent = 0;
    while (trickle.state() == QAbstractSocket::ConnectedState && sent < request.size() &&
           timer.elapsed() < limitMs(5000)) {
        trickle.write(request.mid(sent++, 1));
        trickle.waitForBytesWritten(limitMs(1000));
        // qWait(0) lets the socket notice the server's close.
        QTest::qWait(0);
        // Waits up to 50 ms, which paces the bytes, and returns early once the server closes.
        trickle.waitForDisconnected(50);
    }
    QVERIFY(trickle.state() != QAbstractSocket::ConnectedState);
    QVERIFY2(timer.elapsed() >= 500 && timer.elapsed() < limitMs(3000), QByteArray::number(timer.elapsed()));

    // The server still serves after all three cases.
    QCOMPARE(exchange(server->port(), get("/hello")).body, "hello\n"_ba);
}

// 2,000 requests, good and bad mixed, from four clients at once: every one answered,
// the server as responsive after as before, its memory where it was.
void HttpTest::floodLeavesTheServerAsItWas()
{
    constexpr int kClients = 4;
    constexpr int kRequestsEach = 500;
    const QList<QByteArray> requests{
        get("/hello"),
        get("/files/duskel_2024_03_09.dat"),
        get("/files/..%2Foutside.txt"),
        "POST /hello HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"_ba,
        "GET /hello HTTP/1.1\r\nX-Long: " + QByteArray(9000, 'a') + "\r\n\r\n",
    };
    // statuses[i] is the answer expected for requests[i].
    const QList<int> statuses{200, 200, 404, 405, 400};

    auto flood = [&](int count) {
        // Counted from four threads at once, hence atomic.
        std::atomic<int> wrong{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // c is captured by value. requests, statuses and wrong are captured by reference,
            // which is valid because the threads are joined before flood returns.
            clients.emplace_back([&, c] {
                for (int i = 0; i < count; ++i) {
                    // (i + c) % 5 staggers the clients; for example, client 2 starts with the path
                    // that tries to leave the folder.
                    const int which = (i + c) % int(requests.size());
                    if (exchange(server_->port(), requests[which]).status != statuses[which])
                        ++wrong;
                }
            });
        }
        for (std::thread &client : clients)
            client.join();
        return wrong.load();
    };

    QCOMPARE(flood(50), 0); // brings every thread's allocations to their size
    const qint64 before = residentKiB();
    QVERIFY(before > 0);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(flood(kRequestsEach), 0);
    qInfo("%d requests in %lld ms", kClients * kRequestsEach, timer.elapsed());
    QCOMPARE(exchange(server_->port(), get("/hello")).body, "hello\n"_ba);
    const qint64 after = residentKiB();
    qInfo("resident memory %lld KiB before, %lld KiB after", before, after);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    qInfo("not bounded under a sanitizer, which keeps freed memory");
#else
    // Growth over the 2,000 requests must stay under 2048 KiB.
    QVERIFY2(after - before < 2048,
             qPrintable(QStringLiteral("resident memory %1 KiB before, %2 KiB after").arg(before).arg(after)));
#endif
}

void HttpTest::listensOnIPv6Loopback()
{
    // Port 0 lets the system pick a free port, which server->port() then reports.
    const auto server = startServer(testLimits(), ListenAddress{QStringLiteral("::1"), 0});
    QVERIFY(server);
    const Reply reply = exchange(server->port(), get("/hello"), QStringLiteral("::1"));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, "hello\n"_ba);
    // IPv6 only: the IPv4 loopback is not listened on through it.
    QTcpSocket v4;
    // Connecting over IPv4 to the same port must fail.
    v4.connectToHost(QStringLiteral("127.0.0.1"), server->port());
    QVERIFY(!v4.waitForConnected(replyWait()));
}

void HttpTest::handlersRunOffTheCallersThread()
{
    // Reset first, since earlier tests also sent /where to the shared server.
    handlerOnCallersThread_ = false;
    // 40 requests, each on its own connection.
    for (int i = 0; i < 40; ++i)
        QCOMPARE(exchange(server_->port(), get("/where")).status, 200);
    QVERIFY(!handlerOnCallersThread_);
}

void HttpTest::stopsInTheMiddleOfARequest()
{
    // 60 s limits, so only stopping the server can end the half-read request within the 2 s bound.
    HttpLimits limits = testLimits();
    limits.idle = 60s;
    limits.requestHead = 60s;
    auto server = startServer(limits);
    QVERIFY(server);
    const quint16 port = server->port();
    QTcpSocket halfway;
    QVERIFY(connectTo(halfway, port));
    halfway.write("GET /hello HTTP/1.1\r\nHost: sta");
    QVERIFY(halfway.waitForBytesWritten(replyWait()));
    // Taken by a thread, which has read what came and waits for the rest.
    QTRY_VERIFY_WITH_TIMEOUT(serverSockets(port).unaccepted == 0 && serverSockets(port).unread == 0,
                             limitMs(5000));

    QElapsedTimer timer;
    timer.start();
    // Destroying the server must return quickly, even though one thread is waiting for the rest of
    // a head.
    server.reset();
    QVERIFY2(timer.elapsed() < limitMs(2000), QByteArray::number(timer.elapsed()));
    // The client sees its connection closed.
    QVERIFY(readReply(halfway, limitMs(2000)).closedByServer);
    QTcpSocket after;
    after.connectToHost(QStringLiteral("127.0.0.1"), port);
    // Nothing listens on the port any more.
    QVERIFY(!after.waitForConnected(replyWait()));
}

void HttpTest::addressInUseIsAFailure()
{
    // The shared server holds this port, so starting a second server there must fail with exactly
    // this message.
    const ListenAddress taken{QStringLiteral("127.0.0.1"), server_->port()};
    const auto second = HttpServer::start(taken, {});
    QVERIFY(!second);
    QCOMPARE(QString::fromStdString(second.error()),
             QStringLiteral("Listening for HTTP on 127.0.0.1:%1 failed: Address already in use").arg(taken.port));
}

namespace {
// Does nothing; only its address matters, to tell it apart from any other handler.
void onPipeSignal(int) {}
} // namespace

// cpp-httplib ignores SIGPIPE for the whole process as its server is made; the
// process's own handling is put back.
void HttpTest::pipeSignalLeftAsItWas()
{
    // Installs onPipeSignal and keeps the handler that was there before.
    const auto before = std::signal(SIGPIPE, onPipeSignal);
    const auto started = HttpServer::start({QStringLiteral("127.0.0.1"), 0}, {});
    // Puts the earlier handler back and returns the one left in place after start, which must
    // still be onPipeSignal.
    const auto during = std::signal(SIGPIPE, before);
    QVERIFY2(started, started ? "" : started.error().c_str());
    QVERIFY(during == onPipeSignal);
}

// The tests use no widgets, so a core application is enough.
QTEST_GUILESS_MAIN(HttpTest)
#include "tst_http.moc"
