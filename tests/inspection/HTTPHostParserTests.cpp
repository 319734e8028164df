/*
 * Checks the HTTP host reader against request heads written as text, each turned into bytes by
 * parseText and compared with an expected ParseOutcome that is a host name, needMoreData, invalid
 * or limitReached. Each test walks a table of named streams, so one failing row names itself in
 * the message. The tables cover the request head's checks, the request target's host taking
 * precedence over the Host header, and the leniency of the request line. The limit checks build
 * streams around HTTPHostParser::maxHeaderSize so each case falls just inside or just outside the
 * searched bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TovrinCore/inspection/HTTPHostParser.h"

namespace tovrin {
namespace {

using Outcome = ParseOutcome<std::string>;

// The span views the string's own characters, read as uint8_t, and the parse returns before the
// string can go out of scope.
Outcome parseText(const std::string& text) {
    return HTTPHostParser::parse(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Host values come out lower-cased with any port and trailing dot removed. Any Host value that is
// not a plain ASCII name, such as an IP literal, a bracketed address, a blank or a name with a
// space, makes the whole stream invalid. Only the first Host line counts, and an empty "host:"
// line is passed over rather than counted.
TEST(HTTPHostParser, AnswersTheCasesOfTheRequestHead) {
    const struct {
        const char* name;
        std::string stream;
        Outcome expected;
    } cases[] = {
        {"empty stream", "", Outcome::needMoreData()},
        {"one letter of a method", "G", Outcome::needMoreData()},
        {"method prefix of a longer method", "OPTIO", Outcome::needMoreData()},
        {"request line without line feed", "GET / HTTP/1.1", Outcome::needMoreData()},
        {"header block not yet ended", "GET / HTTP/1.1\r\nAccept: */*\r\n", Outcome::needMoreData()},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a.com\r\n\r\n", Outcome::invalid()},
        {"method not in the table", "TRACE / HTTP/1.1\r\nHost: a.com\r\n\r\n", Outcome::invalid()},
        {"method without its space", "GETX / HTTP/1.1\r\nHost: a.com\r\n\r\n", Outcome::invalid()},
        {"TLS bytes", "\x16\x03\x01", Outcome::invalid()},
        {"upper-case header, mixed-case name, port", "GET / HTTP/1.1\r\nHOST: WWW.Example.COM:8080\r\n\r\n",
         Outcome::parsed("www.example.com")},
        {"bare line feeds, tabs around the value", "POST /x HTTP/1.0\nhost:\t a.b.example \t\n\n",
         Outcome::parsed("a.b.example")},
        {"every method of the table", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n",
         Outcome::parsed("a.example")},
        {"Host line decides before the header block ends", "PATCH / HTTP/1.1\r\nX: y\r\nHost: a.example\r\n",
         Outcome::parsed("a.example")},
        {"trailing dot dropped", "GET / HTTP/1.1\r\nHost: example.com.\r\n\r\n",
         Outcome::parsed("example.com")},
        {"bare host: line passed over", "GET / HTTP/1.1\r\nhost:\r\nHost: a.example\r\n\r\n",
         Outcome::parsed("a.example")},
        {"first Host line decides", "GET / HTTP/1.1\r\nHost: bad name\r\nHost: a.example\r\n\r\n",
         Outcome::invalid()},
        {"value of spaces only", "GET / HTTP/1.1\r\nHost:    \r\n\r\n", Outcome::invalid()},
        {"bracketed IPv6 with port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", Outcome::invalid()},
        {"bracketed IPv6", "GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", Outcome::invalid()},
        {"IPv4 address", "GET / HTTP/1.1\r\nHost: 192.168.1.1\r\n\r\n", Outcome::invalid()},
        {"IPv4 address with port", "GET / HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n\r\n", Outcome::invalid()},
        {"non-ASCII name",
         "GET / HTTP/1.1\r\nHost: b\xc3\xbc"
         "cher.example\r\n\r\n",
         Outcome::invalid()},
        {"ill-formed UTF-8", "GET / HTTP/1.1\r\nHost: a\xff.example\r\n\r\n", Outcome::invalid()},
        {"no Host line before the empty line", "GET / HTTP/1.1\r\n\r\nHost: a.example\r\n",
         Outcome::invalid()},
        {"header named like Host", "GET / HTTP/1.1\r\nHostname: a.example\r\n\r\n", Outcome::invalid()},
        {"request line never read as a header", "GET host:a.example HTTP/1.1\r\n\r\n", Outcome::invalid()},
    };
    // Streaming the row's name into the assertion labels any failure with the case it came from.
    for (const auto& c : cases) EXPECT_EQ(parseText(c.stream), c.expected) << c.name;
}

// A server takes the host of an absolute-form target (and of CONNECT's authority-form target) and
// ignores the Host header: the name is the one in the request line, or none.
TEST(HTTPHostParser, TakesTheHostOfTheRequestTarget) {
    // A target of the absolute form, or CONNECT's authority form, supplies the name even when a
    // Host header follows. User information, an address or an empty authority in that target makes
    // the stream invalid rather than falling back to the Host header.
    const struct {
        const char* name;
        std::string stream;
        Outcome expected;
    } cases[] = {
        {"absolute-form over a Host header",
         "GET http://blocked.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"absolute-form with port, query and no path",
         "POST HTTP://Blocked.Example:8080?x=1 HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"absolute-form decides before any header", "GET http://blocked.example/a HTTP/1.1\r\n",
         Outcome::parsed("blocked.example")},
        {"absolute-form with user information",
         "GET http://allowed.example@blocked.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::invalid()},
        {"absolute-form with an address", "GET http://10.0.0.1/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::invalid()},
        {"absolute-form with an empty authority", "GET http:/// HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::invalid()},
        {"target that is neither a path nor a URI",
         "GET blocked.example HTTP/1.1\r\nHost: allowed.example\r\n\r\n", Outcome::invalid()},
        {"authority-form of CONNECT over a Host header",
         "CONNECT blocked.example:443 HTTP/1.1\r\nHost: allowed.example:443\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"origin-form leaves the host to the Host header",
         "GET /http://blocked.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::parsed("allowed.example")},
        {"asterisk-form leaves the host to the Host header",
         "OPTIONS * HTTP/1.1\r\nHost: allowed.example\r\n\r\n", Outcome::parsed("allowed.example")},
        {"request line not yet whole", "GET http://blocked.example/", Outcome::needMoreData()},
    };
    // Each row is checked on its own, so a wrong outcome names its row.
    for (const auto& c : cases) EXPECT_EQ(parseText(c.stream), c.expected) << c.name;
}

// A server ignores empty lines before the request line and may part the line's pieces with runs
// of spaces and tabs (RFC 9112, sections 2.2 and 3): the reader reads the line as such a server
// does, then takes the target's host or the Host header.
TEST(HTTPHostParser, ReadsTheRequestLineAsAServerParsesIt) {
    // Runs of spaces and tabs between the method, target and version are accepted, and leading
    // empty lines of either CRLF or LF form are skipped. A lone carriage return or leading spaces
    // before the method are invalid. A trailing carriage return that could still complete an empty
    // line keeps the reader waiting.
    const struct {
        const char* name;
        std::string stream;
        Outcome expected;
    } cases[] = {
        {"run of spaces before the target", "GET    / HTTP/1.1\r\nHost: a.example\r\n\r\n",
         Outcome::parsed("a.example")},
        {"tab before the target and a run before the version",
         "GET\t/index.html \t HTTP/1.1\r\nHost: a.example\r\n\r\n", Outcome::parsed("a.example")},
        {"run of spaces before an absolute-form target",
         "GET  \thttp://blocked.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"run of spaces before CONNECT's target",
         "CONNECT   blocked.example:443\tHTTP/1.1\r\nHost: allowed.example:443\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"target ended by a tab", "GET http://blocked.example/\tHTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"empty line before the request", "\r\nGET / HTTP/1.1\r\nHost: a.example\r\n\r\n",
         Outcome::parsed("a.example")},
        {"empty lines of both kinds before the request",
         "\n\r\n\r\n\nGET http://blocked.example/ HTTP/1.1\r\nHost: allowed.example\r\n\r\n",
         Outcome::parsed("blocked.example")},
        {"only empty lines so far", "\r\n\r\n", Outcome::needMoreData()},
        {"a carriage return that may yet end an empty line", "\r\n\r", Outcome::needMoreData()},
        {"empty lines and part of a method", "\r\nPOS", Outcome::needMoreData()},
        {"method then a blank only", "GET \t", Outcome::needMoreData()},
        {"a carriage return alone before the request", "\rGET / HTTP/1.1\r\nHost: a.example\r\n\r\n",
         Outcome::invalid()},
        {"spaces before the method", "  GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", Outcome::invalid()},
        {"method followed by blanks only", "GET   \r\nHost: a.example\r\n\r\n", Outcome::invalid()},
        {"method ended by a line feed", "GET\r\nHost: a.example\r\n\r\n", Outcome::invalid()},
    };
    // The empty-line limit checks follow the table.
    for (const auto& c : cases) EXPECT_EQ(parseText(c.stream), c.expected) << c.name;

    // Empty lines count towards the searched bytes.
    const size_t limit = HTTPHostParser::maxHeaderSize;
    // Here limit - 1 line feeds are all empty lines inside the searched bytes, so the reader still
    // waits for a request line.
    EXPECT_EQ(parseText(std::string(limit - 1, '\n')), Outcome::needMoreData());
    // With limit line feeds before it, the request line begins exactly at the limit, outside the
    // searched bytes, so the outcome is limitReached instead of a parsed name.
    EXPECT_EQ(parseText(std::string(limit, '\n') + "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"),
              Outcome::limitReached());
}

// The searched bytes hold more than common servers take for a request's header (a Host line after
// 8 KiB of other headers, each line within their limits, is read); past them a server may still
// read a Host line, so the reader says it reached its limit rather than that there is none.
TEST(HTTPHostParser, SearchesOnlyTheFirstBytes) {
    // Each filler line is 12 characters of name and separator, then 1000 bytes, then CRLF. That
    // makes 1014 bytes for i below 10 and 1015 after, so with the 16-byte request line, "Host:"
    // starts at byte 16246.
    const size_t limit = HTTPHostParser::maxHeaderSize;
    std::string late = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 16; ++i)
        late += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    late += "Host: a.example\r\n\r\n";
    // The ASSERT stops the test if the filler ever shrinks enough to put the Host line under 16000
    // bytes, where the case would no longer test a late header.
    ASSERT_GT(late.find("Host:"), 16000u);
    // A parsed result here shows that maxHeaderSize reaches beyond 16246 plus the Host line.
    EXPECT_EQ(parseText(late), Outcome::parsed("a.example"));

    // One byte short of the limit without a line feed: still waiting.
    EXPECT_EQ(parseText("GET /" + std::string(limit - 6, 'a')), Outcome::needMoreData());
    // One more byte makes exactly limit bytes with no line end, and the reader gives up with
    // limitReached.
    EXPECT_EQ(parseText("GET /" + std::string(limit - 5, 'a')), Outcome::limitReached());
    // The first line feed lies past the limit, so the Host line after it is never reached.
    EXPECT_EQ(parseText("GET /" + std::string(limit + 100, 'a') + "\r\nHost: a.example\r\n\r\n"),
              Outcome::limitReached());

    // A Host line that starts inside the searched bytes but ends beyond them.
    std::string head = "GET / HTTP/1.1\r\n";
    // The 3 bytes of "X: " and 2 of CRLF are subtracted along with 10 more, so "Host:" starts 10
    // bytes before the limit. The 17-byte Host line therefore ends 6 bytes after it.
    head += "X: " + std::string(limit - head.size() - 3 - 2 - 10, 'x') + "\r\n";
    head += "Host: a.example\r\n\r\n";
    ASSERT_LT(head.find("Host:"), limit);
    // The line feed of "Host: a.example\r\n" sits 16 bytes after its start, and this checks that
    // it falls beyond the limit.
    ASSERT_GT(head.find("Host:") + 16, limit);
    EXPECT_EQ(parseText(head), Outcome::limitReached());

    // The same Host line wholly inside the searched bytes is read, however long the stream.
    std::string early = "GET / HTTP/1.1\r\nHost: a.example\r\n" + std::string(limit, 'z');
    // The Host line ends by byte 33, so the reader decides there, and the limit-sized tail after
    // it is not needed.
    EXPECT_EQ(parseText(early), Outcome::parsed("a.example"));
}

}  // namespace
}  // namespace tovrin
