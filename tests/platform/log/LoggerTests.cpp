/*
 * Exercises the logging layer. A Logger formats a printf-style message with privacy annotations,
 * checks it against its maximum level and hands a record to a sink; here that is mostly a
 * CapturingLogSink that keeps entries for inspection. A LogPrivacyMask held by the sink turns
 * values marked private with mask.hash into a keyed hash token unless private data is switched on.
 * The same record can instead leave through a journal sink, which builds key=value fields, or
 * through a standard-error sink writing one line per record, chosen by whether the journal socket
 * exists. Signposter sends begin and end interval edges to an optional sink and as USDT probes,
 * and LogSettings parses level and private-data strings into per-category levels.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "TovrinPlatform/log/JournalLogSink.h"
#include "TovrinPlatform/log/LogSettings.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/log/Signposter.h"
#include "TovrinPlatform/log/StandardErrorLogSink.h"
#include "TovrinPlatform/testing/CapturingLogSink.h"
#include "TovrinPlatform/testing/TemporaryFolder.h"

namespace tovrin {
namespace {

// A key of "Jefe" and zeros: HMAC pads short keys with zeros, so this is the key of RFC 4231's
// second test case, whose HMAC-SHA-256 of "what do ya want for nothing?" begins 5bdcc146bf60754e6a042426.
LogPrivacyMask jefeMask(bool showPrivate = false) {
    LogPrivacyMask::Key key{};
    std::memcpy(key.data(), "Jefe", 4);
    // showPrivate decides whether private values print in clear; the default false keeps them as
    // hash tokens, which the flow-line test relies on.
    return LogPrivacyMask(key, showPrivate);
}

// A new Logger drops info and debug lines, and setMaximumLevel widens or narrows that, but error
// and default lines pass at every setting, so of the seven calls below only four reach the sink.
TEST(LoggerTests, InfoAndDebugLinesAreOffUntilSwitchedOnAndErrorAndDefaultAlwaysWrite) {
    CapturingLogSink sink;
    Logger logger("Tovrin.filter", "flow", sink);
    logger.debug("outbound data offset=%{public}ld bytes=%{public}ld tcp=%{bool,public}d", 0, 517, true);
    logger.info("BLOCK unidentified process under the organization's policy");
    // Both lines were dropped because the logger's starting maximum level admits neither info nor
    // debug.
    EXPECT_TRUE(sink.entries().empty());

    logger.setMaximumLevel(LogLevel::error);  // cannot silence error and default lines
    logger.error("traffic history could not be written, will retry");
    logger.log("startFilter");
    logger.setMaximumLevel(LogLevel::info);
    logger.info("BLOCK unidentified process under the organization's policy");
    // Dropped: with the maximum at info, debug lines still stay out until the next call raises it.
    logger.debug("dns answer with %{public}ld addresses", 2);
    logger.setMaximumLevel(LogLevel::debug);
    logger.debug("dns answer with %{public}ld addresses", 3);

    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[1].level, LogLevel::defaultLevel);
    EXPECT_EQ(entries[2].level, LogLevel::info);
    EXPECT_EQ(entries[3].level, LogLevel::debug);
    EXPECT_EQ(entries[3].message, "dns answer with 3 addresses");
    EXPECT_EQ(entries[3].subsystem, "Tovrin.filter");
    EXPECT_EQ(entries[3].category, "flow");
    // The entry keeps the unformatted format string beside the rendered message, so a sink can use
    // either.
    EXPECT_EQ(entries[3].format, "dns answer with %{public}ld addresses");
}

// Each conversion renders its argument type: %s takes a std::string or a C string, %ld signed
// values, %u and %hu unsigned ones at full width, %{bool}d prints true or false, and %% yields one
// percent sign.
TEST(LoggerTests, MessagesShowEachKindOfValueByItsConversion) {
    CapturingLogSink sink(jefeMask());
    Logger logger("Tovrin.filter", "lifecycle", sink, LogLevel::debug);
    logger.log("policy list %{public}s: %{public}ld domains", std::string("pomvel-light"), -2);
    // 1 << 40 passed as uint64_t renders as 1099511627776; the checks below show it is stored as
    // an integer value with that number.
    logger.debug("report closed=%{bool,public}d in=%{public}ld out=%{public}ld", false, uint64_t{1} << 40, 0);
    logger.error("account of user %{public}u could not be looked up, changes are refused", uint32_t{4294967295u});
    logger.info("port=%{public}hu", uint16_t{65535});
    logger.log("100%% of %{public}s", "lists");
    logger.error("%{public}s was written by a newer Tovrin (format %{public}ld)", "rules.json", int64_t{2});
    EXPECT_EQ(sink.messages(), (std::vector<std::string>{
                                   "policy list pomvel-light: -2 domains",
                                   "report closed=false in=1099511627776 out=0",
                                   "account of user 4294967295 could not be looked up, changes are refused",
                                   "port=65535",
                                   "100% of lists",
                                   "rules.json was written by a newer Tovrin (format 2)",
                               }));
    // Entry 1 is the debug line; its three placeholders yield three typed values in placeholder
    // order, the first a boolean.
    const auto values = sink.entries()[1].values;
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].kind, LogValueKind::boolean);
    EXPECT_EQ(values[1].kind, LogValueKind::integer);
    EXPECT_EQ(values[1].number, int64_t{1} << 40);
}

// Privacy is set per placeholder: public values print as given, while private,mask.hash values
// print as a mask.hash token from the sink's mask, so neither the domain nor the address text
// appears in the message.
TEST(LoggerTests, AFlowLineShowsAppVerdictAndPortInClearAndDomainAndAddressOnlyAsTheirHash) {
    constexpr auto format =
        "%{public}s app=%{public}s domain=%{private,mask.hash}s via=%{public}s addr=%{private,mask.hash}s "
        "port=%{public}hu";
    CapturingLogSink sink(jefeMask());
    Logger logger("Tovrin.filter", "flow", sink, LogLevel::info);
    logger.info(format, "BLOCK", "team:ABCDE12345:com.example.browser", "what do ya want for nothing?", "tls",
                "203.0.113.7", uint16_t{443});

    const auto entry = sink.entries().at(0);
    EXPECT_EQ(entry.message,
              "BLOCK app=team:ABCDE12345:com.example.browser domain=<mask.hash: 'W9zBRr9gdU5qBCQm'> via=tls "
              "addr=" + LogPrivacyMask(jefeMask()).show("203.0.113.7") + " port=443");
    // Neither search finds any part of the private input in the rendered line.
    EXPECT_EQ(entry.message.find("what do ya"), std::string::npos);
    EXPECT_EQ(entry.message.find("203.0.113"), std::string::npos);
    // Value indexes follow placeholder order: 1 is app, 2 is domain, 4 is addr.
    EXPECT_EQ(entry.values[2].privacy, LogPrivacy::privateHashed);
    EXPECT_EQ(entry.values[4].privacy, LogPrivacy::privateHashed);
    EXPECT_EQ(entry.values[1].privacy, LogPrivacy::publicValue);

    // Once private data is switched on, the same line shows them.
    CapturingLogSink clear(jefeMask(true));
    // With showPrivate true the same private placeholders print their values as given, and '-' and
    // port 0 pass through unchanged.
    Logger clearLogger("Tovrin.filter", "flow", clear, LogLevel::info);
    clearLogger.info(format, "allow", "?", "example.org", "hostname", "-", uint16_t{0});
    EXPECT_EQ(clear.messages().at(0), "allow app=? domain=example.org via=hostname addr=- port=0");
}

TEST(LoggerTests, PrivateValuesHashUnderTheKeyAndNeverAppearInClear) {
    // RFC 4231 test case 1: key 0x0b x 20, data "Hi There", HMAC begins b0344c61d8db38535ca8afce.
    LogPrivacyMask::Key key{};
    std::fill_n(key.begin(), 20, uint8_t{0x0b});
    EXPECT_EQ(LogPrivacyMask(key, false).show("Hi There"), "<mask.hash: 'sDRMYdjbOFNcqK/O'>");
    EXPECT_EQ(jefeMask().show("what do ya want for nothing?"), "<mask.hash: 'W9zBRr9gdU5qBCQm'>");
    // Two processes draw two keys: the same name hashes apart.
    EXPECT_NE(LogPrivacyMask::random(false).show("example.org"), LogPrivacyMask::random(false).show("example.org"));
    // The HMAC is keyed on the first hash; copies made before it hash under the same key.
    const LogPrivacyMask mask = LogPrivacyMask::random(false);
    const LogPrivacyMask copy = mask;
    const LogPrivacyMask known = jefeMask();
    const LogPrivacyMask knownCopy = known;
    // The copy hashes first here and must still match the original hashing second, so the key
    // cannot depend on which of the two hashes first.
    EXPECT_EQ(copy.show("example.org"), mask.show("example.org"));
    EXPECT_EQ(knownCopy.show("what do ya want for nothing?"), "<mask.hash: 'W9zBRr9gdU5qBCQm'>");
}

// Control bytes in values are escaped as a backslash, x and two lowercase hex digits: newline
// becomes \x0a, delete \x7f and tab \x09, so a value cannot start a new log line.
TEST(LoggerTests, ControlCharactersInValuesCannotBreakALine) {
    CapturingLogSink sink;
    Logger logger("Tovrin.filter", "lifecycle", sink);
    logger.error("blocklist could not be saved: %{public}s", std::string("disk\nfake line\x7f\t"));
    EXPECT_EQ(sink.messages().at(0), "blocklist could not be saved: disk\\x0afake line\\x7f\\x09");
}

TEST(LoggerTests, SignpostIntervalsReachTheSinkAndEndOnEveryPath) {
    CapturingLogSink sink;
    Signposter signposter("Tovrin.filter", "verdict", &sink);
    {
        // interval returns an object whose destruction ends the interval, so newFlow's end edge
        // comes last, when the block closes after the explicitly paired identity edges.
        const auto flow = signposter.interval("newFlow");
        signposter.beginInterval("identity");
        signposter.endInterval("identity");
    }
    using Edge = SignpostSink::Edge;
    EXPECT_EQ(sink.signposts(), (std::vector<CapturingLogSink::Signpost>{{Edge::begin, "verdict", "newFlow"},
                                                                         {Edge::begin, "verdict", "identity"},
                                                                         {Edge::end, "verdict", "identity"},
                                                                         {Edge::end, "verdict", "newFlow"}}));
    // Without a sink an interval is only its probes.
    Signposter plain("Tovrin.filter", "verdict");
    // With no sink only the probes fire; the test asks only that creating and destroying such an
    // interval works.
    const auto quiet = plain.interval("newFlow");
}

TEST(LoggerTests, SignpostsAreUSDTProbesOfTheProgram) {
    // Each probe leaves a note naming its provider and probe in the executable, which is what
    // tracers attach to.
    std::ifstream file("/proc/self/exe", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The explicit length of 22 keeps the embedded NUL separators between provider and probe name,
    // which a C-string constructor would stop at.
    EXPECT_NE(image.find(std::string("tovrin\0interval_begin\0", 22)), std::string::npos);
    EXPECT_NE(image.find(std::string("tovrin\0interval_end\0", 20)), std::string::npos);
}

// arguments is a span, so the array passed in must outlive the returned record.
LogRecord sampleRecord(LogLevel level, std::span<const LogArgument> arguments) {
    return LogRecord{level, "Tovrin.filter", "lifecycle", "stored rules could not be read, kept as %{public}s",
                     arguments};
}

TEST(LoggerTests, JournalEntriesCarryPriorityAndSubsystemAndCategoryFields) {
    const std::array<LogArgument, 1> arguments{
        LogArgument{LogPlaceholder{40, 50, LogValueKind::text, LogPrivacy::publicValue}, "rules.unreadable-5.json", 0}};
    // fields lists MESSAGE, PRIORITY, then the subsystem and category fields in that order; error
    // maps to priority 3, and default, info and debug to 5, 6 and 7.
    EXPECT_EQ(JournalLogSink::fields(sampleRecord(LogLevel::error, arguments), jefeMask()),
              (std::vector<std::string>{"MESSAGE=stored rules could not be read, kept as rules.unreadable-5.json",
                                        "PRIORITY=3", "TOVRIN_SUBSYSTEM=Tovrin.filter", "TOVRIN_CATEGORY=lifecycle"}));
    EXPECT_EQ(JournalLogSink::priority(LogLevel::defaultLevel), 5);
    EXPECT_EQ(JournalLogSink::priority(LogLevel::info), 6);
    EXPECT_EQ(JournalLogSink::priority(LogLevel::debug), 7);
}

TEST(LoggerTests, LinesGoToTheJournalWhenItsSocketExistsElseToStandardError) {
    TemporaryFolder folder;
    const auto socketPath = folder.path() / "socket";
    // With nothing at the socket path, forThisSystem falls back to a standard-error sink; the
    // dynamic_cast checks the concrete type returned.
    EXPECT_NE(dynamic_cast<StandardErrorLogSink*>(JournalLogSink::forThisSystem(jefeMask(), socketPath.c_str()).get()),
              nullptr);

    // Binding a datagram Unix socket at the path creates the socket file, after which
    // forThisSystem returns a journal sink.
    const int listening = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy copies at most one byte less than sun_path, leaving the last byte as the zero set by
    // value-initialising address.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_NE(dynamic_cast<JournalLogSink*>(JournalLogSink::forThisSystem(jefeMask(), socketPath.c_str()).get()),
              nullptr);
    ::close(listening);
}

TEST(LoggerTests, StandardErrorLinesAreWrittenWholeWithTheirLevel) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // The sink writes to the pipe's write end instead of standard error, so the test can read back
    // exactly what was written.
    StandardErrorLogSink sink(jefeMask(), pipeEnds[1]);
    Logger logger("Tovrin.filter", "lifecycle", sink);
    logger.error("profiles could not be saved: %{public}s", "No space left on device");
    logger.log("loaded %{public}ld rules", 3);
    ::close(pipeEnds[1]);
    std::string written(256, '\0');
    // One read of up to 256 bytes must hold both lines for the comparison to pass.
    const ssize_t n = ::read(pipeEnds[0], written.data(), written.size());
    ::close(pipeEnds[0]);
    // A failed read gives -1; resizing to zero then fails the comparison instead of using a
    // negative size.
    written.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(written,
              "[Tovrin.filter:lifecycle] error: profiles could not be saved: No space left on device\n"
              "[Tovrin.filter:lifecycle] default: loaded 3 rules\n");
}

// A levels string is a comma list: a bare level sets every category, category=level sets one,
// later entries override earlier ones, and an unknown level or an empty side is ignored. Among the
// values tried, only '1' switches private data on.
TEST(LoggerTests, SettingsReadLevelsPerCategoryAndThePrivateDataSwitch) {
    struct Case {
        const char* levels;
        const char* privateData;
        LogLevel lifecycle;
        LogLevel flow;
        bool showPrivate;
    };
    const Case cases[] = {
        {"", "", LogLevel::defaultLevel, LogLevel::defaultLevel, false},
        {"debug", "1", LogLevel::debug, LogLevel::debug, true},
        {"info,flow=debug", "0", LogLevel::info, LogLevel::debug, false},
        {"flow=info,flow=default", "yes", LogLevel::defaultLevel, LogLevel::defaultLevel, false},
        {"loud,=debug,flow=,lifecycle=info", "", LogLevel::info, LogLevel::defaultLevel, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        // Each case parses its own settings, so nothing carries from one case to the next.
        const LogSettings settings = LogSettings::parse(c.levels, c.privateData);
        EXPECT_EQ(settings.maximumLevel("lifecycle"), c.lifecycle);
        EXPECT_EQ(settings.maximumLevel("flow"), c.flow);
        EXPECT_EQ(settings.showPrivate, c.showPrivate);
    }
}

}  // namespace
}  // namespace tovrin
