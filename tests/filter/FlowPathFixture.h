#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TovrinCore/rules/Rule.h"
#include "TovrinCore/rules/RuleSet.h"
#include "TovrinCore/traffic/FlowEvent.h"
#include "TovrinFilter/FilterDataProvider.h"
#include "TovrinFilter/ProcessIdentityLookup.h"
#include "TovrinPlatform/identity/AuditToken.h"
#include "TovrinPlatform/testing/FakeCodeSigning.h"
#include "TovrinPlatform/testing/FakeProcessInfo.h"
#include "TovrinPlatform/testing/FakeProviderHost.h"
#include "TovrinPlatform/testing/FilterFlowBuilder.h"
#include "TovrinPlatform/testing/ManualQueue.h"
#include "tests/filter/RuntimeFixture.h"
#include "tests/support/FirstBytesEvasions.h"

namespace tovrin {

// Verdicts in test messages as their descriptions.
inline void PrintTo(const DataVerdict& verdict, std::ostream* out) {
    *out << verdict.description();
}

}  // namespace tovrin

namespace tovrin::test {

// The verdict on a datagram of a QUIC flow allowed and watched: it passes, and the flow's later
// long-header datagrams are shown.
inline DataVerdict watchedQUIC(uint64_t pass) {
    return QUICFlightWatch::watchedVerdict(pass, FilterDataProvider::peekSize);
}

// A provider over a runtime of its own, driven by hand: the host's applications and resumes, the
// identity queue, the scheduler (time-outs, DNS records, the stop flush) and the clock move only
// when the test says so. Info and debug lines of the flow category are on.
class FlowPathFixture : public RuntimeFixture {
  public:
    FakeProviderHost host;
    ManualQueue identityQueue{"Tovrin.filter.identity"};
    FakeCodeSigning signing;
    FakeProcessInfo processes;
    ProcessIdentityLookup lookup{signing, processes};
    std::unique_ptr<FilterDataProvider> provider;

    const AppIdentity browser{AppIdentity::Signer::team("BROWSERTEAM"), "com.example.browser"};

    // Handles that also report signposts.
    LogHandles flowLog{sink, {}, &sink};

    void SetUp() override {
        runtime = std::make_unique<FilterRuntime>(
            FilterRuntime::Platform{clock, listQueue, scheduler, flowLog, support, bundle, https});
        flowLog.flowLogger.setMaximumLevel(LogLevel::debug);
        provider = std::make_unique<FilterDataProvider>(
            *runtime, FilterDataProvider::Platform{host, identityQueue, scheduler, lookup});
        sink.clear();
    }
    void TearDown() override {
        provider.reset();
        RuntimeFixture::TearDown();
    }

    // The user's rules become one rule that blocks domain.
    void block(const std::string& domain) {
        RuleSet rules;
        rules.rules.push_back(Rule(std::nullopt, std::nullopt, domain, std::nullopt, std::nullopt,
                                   RuleAction::block, std::nullopt, std::nullopt));
        ASSERT_EQ(runtime->replaceRules(rules, std::nullopt).kind, FilterState::SetResult::Kind::saved);
    }

    static std::vector<uint8_t> token(uint32_t pid, uint32_t uid = 501) {
        const AuditToken::Bytes bytes = AuditToken::make(uid, pid, 1);
        return {bytes.begin(), bytes.end()};
    }
    // A process whose identity is already cached, so its flows take the fast path.
    std::vector<uint8_t> knownProcess(uint32_t pid, const std::optional<AppIdentity>& identity) {
        std::vector<uint8_t> bytes = token(pid);
        runtime->identities().store(identity, *ProcessKey::fromAuditToken(bytes));
        return bytes;
    }
    // A process the fake code signing names as the browser, version 3.1, not yet cached.
    std::vector<uint8_t> signedBrowser(uint32_t pid) {
        FakeCodeSigning::Code code;
        code.identifier = browser.identifier;
        code.teamIdentifier = "BROWSERTEAM";
        code.informationPropertyList = nlohmann::json{{"CFBundleShortVersionString", "3.1"}};
        signing.code["/opt/browser/browser"] = code;
        const AuditToken::Bytes bytes = signing.run(pid, 1, "/opt/browser/browser");
        return {bytes.begin(), bytes.end()};
    }

    // The events yielded since the last call, oldest first.
    std::vector<FlowEvent> takeEvents() {
        std::vector<FlowEvent> batch;
        batch.reserve(FlowEventStream::defaultCapacity);
        while (runtime->events().take(batch, FlowEventStream::defaultCapacity) > 0) {
        }
        return batch;
    }
    std::vector<FlowEvent::Decided> takeDecided() {
        std::vector<FlowEvent::Decided> decided;
        for (FlowEvent& event : takeEvents()) {
            if (auto* one = std::get_if<FlowEvent::Decided>(&event.value)) decided.push_back(std::move(*one));
        }
        return decided;
    }
    // The verdict lines' formats with their public values, private values shown as "<private>".
    std::vector<std::string> verdictLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : sink.entries()) {
            if (entry.category != "flow" || entry.level != LogLevel::info) continue;
            std::string line;
            for (const auto& value : entry.values) {
                if (!line.empty()) line += ' ';
                if (value.privacy != LogPrivacy::publicValue) {
                    line += "<" + value.text + ">";
                } else if (value.kind == LogValueKind::text) {
                    line += value.text;
                } else {
                    line += std::to_string(value.number);
                }
            }
            lines.push_back(line);
        }
        return lines;
    }
};

}  // namespace tovrin::test
