// The companion app's traffic views over a large answer: 100,000 records grouped by app and host,
// the hosts of every app grouped by site, the recently blocked hosts noted from the grouped list,
// and one rule's usage counted over the records.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "TovrinCore/traffic/AppTraffic.h"
#include "TovrinCore/traffic/RecentBlocks.h"
#include "TovrinCore/traffic/RuleUsage.h"

namespace {

using tovrin::AppIdentity;
using tovrin::AppTraffic;
using tovrin::TrafficRecord;

constexpr size_t recordCount = 100000;

// `pairs` distinct (app, host) pairs over 200 apps, each repeated `perPair` times (one record per
// hour of the pair): one record per pair is what a records answer holds, several what hourly
// rows give. Hosts are names under a few thousand sites, and one in twenty an address.
std::vector<TrafficRecord> makeRecords(size_t pairs, size_t perPair) {
    std::mt19937_64 random(42);
    std::vector<std::optional<AppIdentity>> apps = {std::nullopt};
    for (int i = 1; i < 200; ++i) {
        const auto signer = i % 3 == 0 ? AppIdentity::Signer::apple()
                            : i % 3 == 1 ? AppIdentity::Signer::team("TEAM" + std::to_string(i % 17))
                                         : AppIdentity::Signer::unverified();
        apps.push_back(AppIdentity(signer, "com.example.app" + std::to_string(i)));
    }
    std::vector<TrafficRecord> records;
    records.reserve(pairs * perPair);
    for (size_t pair = 0; pair < pairs; ++pair) {
        const auto& app = apps[pair % apps.size()];
        const bool isAddress = random() % 20 == 0;
        std::string host;
        if (isAddress) {
            host = "10";
            for (int part = 0; part < 3; ++part) host.append(".").append(std::to_string(random() % 256));
        } else {
            host.append("h").append(std::to_string(pair / apps.size()));
            host.append(".site").append(std::to_string(random() % 3000)).append(".com");
        }
        for (size_t hour = 0; hour < perPair; ++hour) {
            TrafficRecord record(app, host, isAddress, 740000000.0 + 3600.0 * static_cast<double>(hour));
            record.bytesIn = random() % 1000000;
            record.bytesOut = random() % 100000;
            record.flows = 1 + random() % 50;
            record.blockedFlows = random() % 4 == 0 ? record.flows : 0;
            record.lastSeen = record.firstSeen + 1800;
            records.push_back(std::move(record));
        }
    }
    return records;
}

void groupRecordsByApp(benchmark::State& state) {
    const size_t perPair = static_cast<size_t>(state.range(0));
    const auto records = makeRecords(recordCount / perPair, perPair);
    for (auto _ : state) {
        auto apps = AppTraffic::grouped(records);
        benchmark::DoNotOptimize(apps);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(groupRecordsByApp)->ArgName("recordsPerPair")->Arg(1)->Arg(24)->Unit(benchmark::kMillisecond);

void groupEveryAppsHostsBySite(benchmark::State& state) {
    const auto apps = AppTraffic::grouped(makeRecords(recordCount, 1));
    for (auto _ : state) {
        for (const auto& app : apps) {
            auto domains = app.domains();
            benchmark::DoNotOptimize(domains);
        }
    }
}
BENCHMARK(groupEveryAppsHostsBySite)->Unit(benchmark::kMillisecond);

// A note in which every blocked host is known from the note before, the usual case.
void noteRecentBlocks(benchmark::State& state) {
    const auto apps = AppTraffic::grouped(makeRecords(recordCount, 1));
    tovrin::RecentBlocks blocks;
    blocks.note(apps, 0);
    double now = 1;
    for (auto _ : state) {
        blocks.note(apps, now);
        now += 1;
    }
}
BENCHMARK(noteRecentBlocks)->Unit(benchmark::kMillisecond);

void countRuleUsage(benchmark::State& state) {
    const auto records = makeRecords(recordCount, 1);
    const tovrin::Rule rule(std::nullopt, AppIdentity::Signer::apple(), "site7.com", std::nullopt, std::nullopt,
                            tovrin::RuleAction::block, std::nullopt, std::nullopt);
    for (auto _ : state) {
        auto count = tovrin::RuleUsage::matches(rule, records);
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(countRuleUsage)->Unit(benchmark::kMillisecond);

}  // namespace
