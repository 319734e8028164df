/*
 * Tests the run that downloads a policy's blocklists. The run takes its targets from the policy:
 * catalogue lists that have an address come first, then the policy's own addresses in order. It
 * fetches only lists that are due, and only over https, and writes one "policy list <id>"
 * lifecycle line per outcome. It then saves the list with its name and address, and is scheduled
 * again an hour after it ends. PolicyListDownloadTest drives the runtime with canned HTTPS answers
 * and manually run queues. PolicyListServerTest runs the same downloads through libcurl against a
 * loopback HTTPS server on a real serial queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "TovrinCore/policy/BlocklistSource.h"
#include "TovrinFilter/PolicyListRun.h"
#include "TovrinPlatform/https/LibcurlHttpsClient.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"
#include "tests/filter/RuntimeFixture.h"
#include "tests/support/LocalHttpsServer.h"

namespace tovrin {
namespace {

using Target = PolicyListRun::Target;

// The id must name a catalogue source that has an address, or the dereferences fail.
std::string catalogueAddress(const std::string& id) {
    return *BlocklistSource::source(id)->url;
}

// A runtime whose policy-list downloads tests watch through their log lines.
class DownloadFixture : public RuntimeFixture {
  public:
    // Only lifecycle lines that begin with "policy list " count, so other lifecycle logging does
    // not disturb the expected lists.
    std::vector<std::string> downloadLines() const {
        std::vector<std::string> lines;
        for (const std::string& line : lifecycleLines()) {
            if (line.starts_with("policy list ")) lines.push_back(line);
        }
        return lines;
    }
};

class PolicyListDownloadTest : public DownloadFixture {
  protected:
    void SetUp() override { makeRuntime(); }

    // The policy in force, without the run that applying it would start: tests start runs.
    void usePolicy(const OrganizationPolicy& policy) { runtime->state().setPolicy(policy); }
    // Reloading on the list queue lets the runtime see lists installed by hand, with their dates,
    // before a run decides what is due. Clearing the sink leaves only the lines the run writes.
    void loadLists() {
        listQueue.async([&] { runtime->reloadLists(); });
        listQueue.runAll();
        sink.clear();
    }
    // The run's work happens during settle, so the completion flag must already be set when it
    // returns; otherwise the run never ended.
    void runOnce() {
        bool done = false;
        runtime->fetchPolicyLists([&] { done = true; });
        settle();
        ASSERT_TRUE(done);
    }
    static HttpsClient::Response ok(std::string body) { return HttpsClient::Response{200, std::move(body)}; }
};

TEST_F(PolicyListDownloadTest, TargetsAreTheCatalogueListsWithAnAddressThenThePolicysOwn) {
    const std::string a = "https://lists.example/a.txt";
    const std::string b = "https://lists.example/b.txt";
    OrganizationPolicy policy =
        requiring({"pomvel-pro", "custom-abc", "no-such-list", "pomvel-light"}, {a, b, a});
    policy.organization = "Example Org";
    EXPECT_EQ(PolicyListRun::targets(policy), (std::vector<Target>{
                                                  {"pomvel-pro", "", catalogueAddress("pomvel-pro")},
                                                  {"pomvel-light", "", catalogueAddress("pomvel-light")},
                                                  {OrganizationPolicy::listID(a), "Example Org", a},
                                                  {OrganizationPolicy::listID(b), "Example Org", b},
                                                  {OrganizationPolicy::listID(a), "Example Org", a},
                                              }));
    // With no organization, a policy's own target gets an empty name.
    policy.organization.reset();
    EXPECT_EQ(PolicyListRun::targets(policy)[2].name, "");
}

// A list is due once it was stored 24 hours ago or earlier. At 23h pomvel-light is skipped, at 25h
// pomvel-pro is fetched, and at exactly 86400 s pomvel-apple is fetched. pomvel-threats has no
// stored copy, so it is fetched too.
TEST_F(PolicyListDownloadTest, FetchesOnlyListsStoredADayAgoOrEarlier) {
    const Date now = clock.now();
    installByHand("pomvel-light", now - 23 * 3600);
    installByHand("pomvel-pro", now - 25 * 3600);
    installByHand("vesk-small", now + 3600);  // a date ahead counts as fresh
    installByHand("pomvel-apple", now - 86400);
    loadLists();
    usePolicy(requiring({"pomvel-light", "pomvel-pro", "vesk-small", "pomvel-apple", "pomvel-threats"}));
    // Every catalogue address has an answer, so the request list shows exactly which lists the run
    // judged due.
    for (const auto& source : BlocklistSource::catalog()) https.answer(*source.url, ok("x.example\n"));
    runOnce();
    EXPECT_EQ(https.requests(),
              (std::vector<std::string>{catalogueAddress("pomvel-pro"), catalogueAddress("pomvel-apple"),
                                        catalogueAddress("pomvel-threats")}));
}

TEST_F(PolicyListDownloadTest, SkipsAddressesThatAreNotHttpsWithoutALine) {
    const std::string fetched = "https://lists.example/d.txt";
    usePolicy(requiring({}, {"HTTPS://lists.example/a.txt", "http://lists.example/b.txt", "https://",
                             "lists.example/c.txt", "ftp://lists.example/e.txt", fetched}));
    https.answer(fetched, ok("d.example"));
    runOnce();
    EXPECT_EQ(https.requests(), std::vector<std::string>{fetched});
    EXPECT_EQ(downloadLines(),
              std::vector<std::string>{"policy list " + OrganizationPolicy::listID(fetched) + ": 1 domains"});
}

TEST_F(PolicyListDownloadTest, EveryTargetIsTriedAndEachOutcomeLogged) {
    struct Case {
        std::string address;
        HttpsClient::Result answer;
        std::string outcome;  // the line after "policy list <id>"
        LogLevel level;
    };
    // Only a 200 answer is saved. Other statuses and oversized bodies share one refusal line, and
    // transport failures carry their message. A body with no domains reports -1. The line with the
    // byte 0xE9 is not counted, so only b.example gives 1. Successes log at the default level,
    // failures at error.
    const std::vector<Case> cases = {
        {"https://l.example/ok.txt", ok("a.example\nb.example\n"), ": 2 domains", LogLevel::defaultLevel},
        {"https://l.example/304.txt", HttpsClient::Response{304, ""},
         " was refused by the server or is too large", LogLevel::error},
        {"https://l.example/206.txt", HttpsClient::Response{206, "a.example"},
         " was refused by the server or is too large", LogLevel::error},
        {"https://l.example/big.txt", HttpsClient::BodyTooLarge{},
         " was refused by the server or is too large", LogLevel::error},
        {"https://l.example/gone.txt", HttpsClient::Failure{"Couldn't resolve host name"},
         " could not be fetched: Couldn't resolve host name", LogLevel::error},
        {"https://l.example/empty.txt", ok("\n# nothing here\n"), ": -1 domains", LogLevel::defaultLevel},
        {"https://l.example/latin1.txt", ok("caf\xe9.example\nb.example\n"), ": 1 domains",
         LogLevel::defaultLevel},
    };
    std::vector<std::string> addresses;
    for (const Case& c : cases) {
        addresses.push_back(c.address);
        https.answer(c.address, c.answer);
    }
    // An earlier copy of a list that is refused now stays as it was.
    const std::string kept = OrganizationPolicy::listID("https://l.example/304.txt");
    // The stored copy is two days old, so the run tries the 304 address again; the check at the
    // end shows the refusal left the copy untouched.
    installByHand(kept, clock.now() - 2 * 86400, "old.example\n");
    loadLists();
    usePolicy(requiring({}, addresses));
    runOnce();

    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back("policy list " + OrganizationPolicy::listID(c.address) + c.outcome);
    EXPECT_EQ(downloadLines(), expected);
    std::vector<LogLevel> levels;
    for (const auto& entry : sink.entries()) {
        if (entry.message.starts_with("policy list ")) levels.push_back(entry.level);
    }
    // The loop is bounded by both sizes so a missing line cannot index past levels; a count
    // mismatch already fails the comparison above.
    for (size_t i = 0; i < cases.size() && i < levels.size(); ++i) EXPECT_EQ(levels[i], cases[i].level) << i;
    EXPECT_EQ(contentsOf(listFile(kept)), "old.example\n");
}

// The saved details hold the organization as the name, or an empty string when there is none,
// beside the address.
TEST_F(PolicyListDownloadTest, SavesThePolicysListsUnderTheOrganizationsName) {
    for (const std::optional<std::string>& organization :
         {std::optional<std::string>("Example Org"), std::optional<std::string>()}) {
        const std::string address =
            std::string("https://l.example/") + (organization ? "named" : "unnamed") + ".txt";
        OrganizationPolicy policy = requiring({}, {address});
        policy.organization = organization;
        usePolicy(policy);
        https.answer(address, ok("a.example"));
        runOnce();
        const std::string id = OrganizationPolicy::listID(address);
        const auto details = nlohmann::json::parse(contentsOf(root / "lists" / (id + ".json")));
        EXPECT_EQ(details, (nlohmann::json{{"name", organization.value_or("")}, {"url", address}}));
    }
}

// A repeated address is not merged. Each copy is fetched and saved, and each save raises the state
// revision by one, for +2 in all.
TEST_F(PolicyListDownloadTest, TheSameAddressTwiceIsFetchedAndSavedTwice) {
    const std::string address = "https://l.example/twice.txt";
    usePolicy(requiring({}, {address, address}));
    https.answer(address, ok("a.example"));
    const uint64_t before = stateRevision();
    runOnce();
    EXPECT_EQ(https.requests(), std::vector<std::string>(2, address));
    EXPECT_EQ(stateRevision(), before + 2);
}

// The run started at launch must already know the installed lists. The copy stored an hour ago is
// skipped, so only the stale address may be requested, however often.
TEST_F(PolicyListDownloadTest, AtLaunchTheFirstRunsSeeTheListsAlreadyInstalled) {
    const std::string fresh = "https://l.example/fresh.txt";
    const std::string stale = "https://l.example/stale.txt";
    installByHand(OrganizationPolicy::listID(fresh), clock.now() - 3600);
    installByHand(OrganizationPolicy::listID(stale), clock.now() - 2 * 86400);
    https.answer(stale, ok("a.example"));
    runtime->start();
    runtime->applyPolicy(requiring({}, {fresh, stale}));
    settle();
    const std::vector<std::string> requests = https.requests();
    EXPECT_FALSE(requests.empty());
    for (const std::string& request : requests) EXPECT_EQ(request, stale);
}

// The address has no answer, so its request waits and the run stays open. Two hours pass without a
// second run, because the next one is timed from the end of the last. After the failure ends the
// run, 3599.5 s later there is still one request, and at 3600 s the second run asks again.
TEST_F(PolicyListDownloadTest, RunsAtStartAndAnHourAfterEachRunEnds) {
    const std::string address = "https://l.example/slow.txt";  // answered by hand
    usePolicy(requiring({}, {address}));
    runtime->start();
    settle();
    ASSERT_EQ(https.waiting(), 1u);
    scheduler.advance(2 * 3600);  // the run has not ended: no other run starts
    settle();
    EXPECT_EQ(https.requests().size(), 1u);

    ASSERT_TRUE(https.answerWaiting(HttpsClient::Failure{"Timeout was reached"}));
    scheduler.advance(3599.5);
    settle();
    EXPECT_EQ(https.requests().size(), 1u);
    scheduler.advance(0.5);
    settle();
    EXPECT_EQ(https.requests().size(), 2u);
}

// With no policy the completion still runs, and there are no requests or lines.
TEST_F(PolicyListDownloadTest, WithoutAPolicyARunEndsAtOnce) {
    runOnce();
    EXPECT_TRUE(https.requests().empty());
    EXPECT_TRUE(downloadLines().empty());
}

// The same runs against a real HTTPS server on loopback.
class PolicyListServerTest : public DownloadFixture {
  protected:
    // Skips when the loopback server cannot be started. The served list has two domains, and each
    // test's clock starts at the current real time.
    void SetUp() override {
        if (!test::LocalHttpsServer::canRun()) GTEST_SKIP() << "needs python3 and openssl";
        server = std::make_unique<test::LocalHttpsServer>();
        ASSERT_TRUE(server->isRunning());
        server->serve("list.txt", "ads.example\ntracker.example\n");
        queue = std::make_unique<LinuxSerialQueue>("Tovrin.filter.blocklists",
                                                   LinuxSerialQueue::Priority::utility);
        clock.setNow(ReferenceDate::now());
        useClient(LibcurlHttpsClient::Options{});
    }
    // A runtime whose downloads go through a client with these limits (and the server's
    // authority). The downloads that must succeed keep the client's own patient limits, which a
    // busy machine does not come near; only the stalled download's test shortens them.
    void useClient(LibcurlHttpsClient::Options options) {
        // The runtime is released before the client it was made with is replaced. The client
        // trusts the server's certificate authority.
        runtime.reset();
        options.certificateAuthorities = server->certificateAuthority();
        client = std::make_unique<LibcurlHttpsClient>(options);
        makeRuntime(*queue, *client);
    }
    void TearDown() override {
        client.reset();
        queue.reset();
        runtime.reset();
    }
    // Waits for the work to run on the list queue.
    void onListQueue(Work work) {
        // The promise is shared with the queued block, and waiting on its future keeps work,
        // captured by reference, alive until it has run.
        auto finished = std::make_shared<std::promise<void>>();
        queue->async([&work, finished] {
            work();
            finished->set_value();
        });
        finished->get_future().wait();
    }
    void runOnce() {
        auto finished = std::make_shared<std::promise<void>>();
        auto future = finished->get_future();
        runtime->fetchPolicyLists([finished] { finished->set_value(); });
        // A real download can take a while, so the run gets two minutes to call its completion
        // before the test fails.
        ASSERT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    }
    std::string line(const std::string& address, const std::string& outcome) const {
        return "policy list " + OrganizationPolicy::listID(address) + outcome;
    }

    std::unique_ptr<test::LocalHttpsServer> server;
    std::unique_ptr<LibcurlHttpsClient> client;
    std::unique_ptr<LinuxSerialQueue> queue;
};

TEST_F(PolicyListServerTest, FetchesSavesOrRefusesEachList) {
    // A redirect to plain http is refused as an unsupported protocol, while a redirect to https is
    // followed. A 67108864-byte body is accepted and one byte more is refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {server->https("/files/list.txt"), ": 2 domains"},
        {server->https("/files/none.txt"), " was refused by the server or is too large"},
        {server->https("/to-http/files/list.txt"), " could not be fetched: Unsupported protocol"},
        {server->https("/to-https/files/list.txt"), ": 2 domains"},
        {server->https("/size/67108864"), ": 1 domains"},
        {server->https("/size/67108865"), " was refused by the server or is too large"},
    };
    std::vector<std::string> addresses, expected;
    for (const auto& [address, outcome] : cases) {
        addresses.push_back(address);
        expected.push_back(line(address, outcome));
    }
    runtime->state().setPolicy(requiring({}, addresses));
    runOnce();
    EXPECT_EQ(downloadLines(), expected);
    // The plain twin was never asked: the redirect to it was refused, not followed.
    EXPECT_EQ(server->requests(),
              (std::vector<std::string>{"/files/list.txt", "/files/none.txt", "/to-http/files/list.txt",
                                        "/to-https/files/list.txt", "/files/list.txt", "/size/67108864",
                                        "/size/67108865"}));
    // Installed lists are compared as sorted sets, so their stored order does not matter. Only the
    // direct fetch, the https redirect and the largest accepted body were saved.
    std::vector<std::string> installed;
    for (const InstalledBlocklist& list : *runtime->installedLists().load())
        installed.push_back(*list.sourceURL);
    std::sort(installed.begin(), installed.end());
    std::vector<std::string> saved = {addresses[0], addresses[3], addresses[4]};
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(installed, saved);
}

// At 1000 bytes per second over one second, the ten-byte stall falls below the limit and ends as a
// timeout, with nothing installed.
TEST_F(PolicyListServerTest, AStalledDownloadEndsAtTheLowSpeedLimitAndSavesNothing) {
    LibcurlHttpsClient::Options options;
    options.lowSpeedLimit = 1000;  // the stalling path sends 10 bytes and then nothing
    options.lowSpeedTime = 1;
    useClient(options);
    const std::string stall = server->https("/stall");
    runtime->state().setPolicy(requiring({}, {stall}));
    runOnce();
    EXPECT_EQ(downloadLines(), std::vector<std::string>{line(stall, " could not be fetched: Timeout was reached")});
    EXPECT_TRUE(runtime->installedLists().load()->empty());
}

// The plain http address is never asked, and neither are lists stored an hour ago or dated a day
// ahead. Only the two-day-old list is fetched.
TEST_F(PolicyListServerTest, AsksNothingForPlainAddressesAndFreshLists) {
    for (const char* name : {"fresh.txt", "ahead.txt", "stale.txt"}) server->serve(name, "a.example\n");
    const std::string fresh = server->https("/files/fresh.txt");
    const std::string ahead = server->https("/files/ahead.txt");
    const std::string stale = server->https("/files/stale.txt");
    installByHand(OrganizationPolicy::listID(fresh), clock.now() - 3600);
    installByHand(OrganizationPolicy::listID(ahead), clock.now() + 86400);
    installByHand(OrganizationPolicy::listID(stale), clock.now() - 2 * 86400);
    // Reloading on the list queue lets the run see the dates of the lists installed by hand.
    onListQueue([&] { runtime->reloadLists(); });

    runtime->state().setPolicy(requiring({}, {server->http("/files/list.txt"), fresh, ahead, stale}));
    runOnce();
    EXPECT_EQ(server->requests(), std::vector<std::string>{"/files/stale.txt"});
    EXPECT_EQ(downloadLines(), std::vector<std::string>{line(stale, ": 1 domains")});
}

}  // namespace
}  // namespace tovrin
