/*
 * Property tests compare the rule analysis against a direct reference over many seeded random rule
 * lists. RuleLists draws each list from a small set of apps, signers, nested domains, networks,
 * ports and dates, so that overlaps and nesting occur often. naivePairwise recomputes the pairwise
 * findings pair by pair and triple by triple, and the first test requires the analyzer's pairwise
 * findings to equal them exactly, in order. The other tests check two further properties.
 * Analysing an already cleaned list keeps its rules unchanged. An exception rule built for a
 * Limited finding removes that block from the allow's Limited list.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "TovrinCore/rules/RuleAnalyzer.h"
#include "TovrinCore/rules/RuleMatcher.h"
#include "tests/rules/AnalysisTestRules.h"

namespace tovrin {
namespace {

using test::RuleSpec;
using F = RuleFinding;

// The generated expiry times straddle this clock: now - 1 is already expired, while now + 100 and
// now + 200 are still running.
constexpr Date now = 800'000'000;

// Random rule lists over a small universe in which conditions nest, overlap and repeat often:
// two signers with apps, a chain of nested domains, nested networks and overlapping port ranges.
class RuleLists {
  public:
    // A fixed seed makes every run produce the same lists, so a failing round can be reproduced.
    explicit RuleLists(uint32_t seed) : random_(seed) {}

    std::vector<Rule> next() {
        // Each list holds 1 to 30 rules. Every placeholder rule is overwritten in the next line.
        std::vector<Rule> rules(pick(30) + 1, Rule({}, {}, {}, {}, {}, RuleAction::allow, {}, {}));
        for (auto& rule : rules) rule = nextRule();
        return rules;
    }

  private:
    // Uniform over 0 to count - 1. count must not be zero, because count - 1 would wrap around.
    size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

    Rule nextRule() {
        const auto team = AppIdentity::Signer::team("TEAM1");
        const std::optional<AppIdentity> apps[] = {std::nullopt, AppIdentity(team, "com.example.a"),
                                                   AppIdentity(team, "com.example.b"),
                                                   AppIdentity(AppIdentity::Signer::apple(), "com.apple.c")};
        const std::optional<AppIdentity::Signer> signers[] = {std::nullopt, team,
                                                              AppIdentity::Signer::apple()};
        // Entries that appear twice here and in ports and expiries make leaving the field unset
        // twice as likely as any single value.
        const std::optional<std::string> domains[] = {std::nullopt,    std::nullopt,    "example.com",
                                                      "a.example.com", "b.example.com", "x.a.example.com",
                                                      "other.org",     "1.2.3.4"};
        const std::optional<std::string> networks[] = {std::nullopt,  "10.0.0.0/8", "10.1.0.0/16",
                                                       "10.1.2.0/24", "11.0.0.0/8", "fd00::/8"};
        const std::optional<std::pair<uint16_t, uint16_t>> ports[] = {
            std::nullopt,       std::nullopt,         std::pair{443, 443}, std::pair{80, 90},
            std::pair{1, 1000}, std::pair{500, 2000}, std::pair{85, 95},   std::pair{0, 65535}};
        const std::optional<Date> expiries[] = {std::nullopt, std::nullopt, now - 1, now + 100, now + 200};
        const std::optional<Date> created[] = {std::nullopt, 1, 2};
        // An app is drawn only one time in three, and even then one of its four choices is none.
        // That gives a one in four chance of an app condition.
        RuleSpec spec{.app = pick(3) == 0 ? apps[pick(4)] : std::nullopt,
                      .signer = signers[pick(3)],
                      .domain = domains[pick(8)],
                      .network = networks[pick(6)],
                      .ports = ports[pick(8)],
                      .expires = expiries[pick(5)],
                      .created = created[pick(3)]};
        // Allow and block are equally likely.
        return pick(2) == 0 ? test::allow(spec) : test::block(spec);
    }

    std::mt19937 random_;
};

// The pairwise passes exactly as stated, comparing matchers directly for every pair and triple:
// the reference for the bit-matrix version.
std::vector<F> naivePairwise(const std::vector<Rule>& keptRules) {
    // Dereferences every matcher, so the caller must pass only rules that have one.
    std::vector<RuleMatcher> m;
    for (const auto& rule : keptRules) m.push_back(*RuleMatcher::fromRule(rule));
    const size_t n = keptRules.size();
    std::vector<F> found;
    for (size_t r = 0; r < n; ++r) {
        const RuleAction a = keptRules[r].action;
        bool redundant = false;
        for (size_t c = 0; c < n && !redundant; ++c) {
            // c can cover r only if it has the same action and a different matcher that contains
            // r's.
            if (c == r || keptRules[c].action != a || m[c] == m[r] || !m[r].isSubset(m[c])) continue;
            bool spoiled = false;
            for (size_t k = 0; k < n && !spoiled; ++k) {
                if (k == r || keptRules[k].action == a) continue;
                if (a == RuleAction::allow) {
                    // An opposite rule k strictly around r, but not strictly around c, spoils the
                    // cover: without r, k would decide r's flows instead of c.
                    spoiled =
                        !(m[r] == m[k]) && m[r].isSubset(m[k]) && (m[c] == m[k] || !m[c].isSubset(m[k]));
                } else {
                    // For a block, an allow k strictly inside c that overlaps r without lying
                    // strictly inside r spoils the cover. Without r, k would take over flows that
                    // r blocks.
                    spoiled = !(m[k] == m[c]) && m[k].isSubset(m[c]) && m[k].overlaps(m[r]) &&
                              (m[k] == m[r] || !m[k].isSubset(m[r]));
                }
            }
            // Only the first unspoiled cover in list order is named, so a rule gets at most one
            // Redundant finding.
            if (!spoiled) {
                found.emplace_back(keptRules[r], F::Redundant{keptRules[c]});
                redundant = true;
            }
        }
        // A redundant rule gets no Exception or Limited finding.
        if (redundant) continue;

        // Collects the opposite-action rules whose matchers strictly contain r's.
        std::vector<size_t> enclosing;
        for (size_t k = 0; k < n; ++k) {
            if (keptRules[k].action != a && !(m[k] == m[r]) && m[r].isSubset(m[k])) enclosing.push_back(k);
        }
        for (size_t k : enclosing) {
            // An enclosing rule is innermost when no other enclosing rule lies strictly inside it.
            // Only the first innermost rule in list order is reported.
            const bool tighter = std::any_of(enclosing.begin(), enclosing.end(), [&](size_t k2) {
                return !(m[k2] == m[k]) && m[k2].isSubset(m[k]);
            });
            if (!tighter) {
                found.emplace_back(keptRules[r], F::Exception{keptRules[k]});
                break;
            }
        }

        // Only allow rules can be limited.
        if (a != RuleAction::allow) continue;
        std::vector<Rule> limiting;
        // Only blocks that overlap r without either containing the other can limit it. At most
        // five are named, in list order.
        for (size_t k = 0; k < n && limiting.size() < 5; ++k) {
            if (keptRules[k].action != RuleAction::block || !m[k].overlaps(m[r]) || m[k].isSubset(m[r]) ||
                m[r].isSubset(m[k])) {
                continue;
            }
            const auto shared = m[r].intersection(m[k]);
            // If some kept rule already covers exactly the shared flows, that block is skipped. An
            // empty intersection, as for a domain against a network, never causes a skip.
            if (shared && std::find(m.begin(), m.end(), *shared) != m.end()) continue;
            limiting.push_back(keptRules[k]);
        }
        if (!limiting.empty()) found.emplace_back(keptRules[r], F::Limited{limiting});
    }
    return found;
}

// Keeps only the three pairwise kinds, so that group, policy and limit findings do not enter the
// comparison.
bool isPairwise(const F& finding) {
    return std::holds_alternative<F::Redundant>(finding.kind) ||
           std::holds_alternative<F::Exception>(finding.kind) ||
           std::holds_alternative<F::Limited>(finding.kind);
}

RuleReport analyze(const std::vector<Rule>& rules) {
    return RuleAnalyzer::analyze(rules, std::nullopt, {}, now);
}

TEST(RuleAnalyzerProperties, PairwiseFindingsMatchTheDirectComparison) {
    RuleLists lists(1);
    size_t compared = 0;
    for (int round = 0; round < 150; ++round) {
        const auto report = analyze(lists.next());
        std::vector<Rule> kept;
        for (const auto& rule : report.rules) {
            // The reference sees only rules that have a matcher, because rules without a condition
            // take no part in the pairwise passes.
            if (RuleMatcher::fromRule(rule)) kept.push_back(rule);
        }
        std::vector<F> pairwise;
        std::copy_if(report.findings.begin(), report.findings.end(), std::back_inserter(pairwise),
                     isPairwise);
        // The assertion stops at the first differing round and reports it.
        ASSERT_EQ(pairwise, naivePairwise(kept)) << "round " << round;
        compared += pairwise.size();
    }
    EXPECT_GT(compared, 600u) << compared;  // the universe is dense enough to exercise every pass
}

TEST(RuleAnalyzerProperties, AnalysingTheCleanedListAgainChangesNothing) {
    RuleLists lists(2);
    for (int round = 0; round < 100; ++round) {
        const auto first = analyze(lists.next());
        // Every finding that removes a rule has already acted, so analysing the result again must
        // keep the same rules in the same order.
        EXPECT_EQ(analyze(first.rules).rules, first.rules) << "round " << round;
    }
}

TEST(RuleAnalyzerProperties, TheBuiltExceptionLiftsTheLimit) {
    RuleLists lists(3);
    size_t lifted = 0;
    for (int round = 0; round < 30; ++round) {
        const auto rules = lists.next();
        const auto report = analyze(rules);
        for (const auto& finding : report.findings) {
            const auto* limited = std::get_if<F::Limited>(&finding.kind);
            if (!limited) continue;
            for (const Rule& limitingBlock : limited->by) {
                const auto exception = RuleAnalyzer::exception(finding.rule, limitingBlock, now);
                if (!exception) continue;  // a domain against a network has no single shared condition
                // The built exception must match exactly the flows the allow and the block share.
                EXPECT_EQ(
                    RuleMatcher::fromRule(*exception),
                    RuleMatcher::fromRule(finding.rule)->intersection(*RuleMatcher::fromRule(limitingBlock)));
                auto extended = rules;
                extended.push_back(*exception);
                // The allow may still be limited by other blocks, but never by the block just
                // answered.
                for (const auto& after : analyze(extended).findings) {
                    const auto* still = std::get_if<F::Limited>(&after.kind);
                    if (!still || !(after.rule == finding.rule)) continue;
                    EXPECT_EQ(std::find(still->by.begin(), still->by.end(), limitingBlock), still->by.end())
                        << "round " << round;
                }
                ++lifted;
            }
        }
    }
    EXPECT_GT(lifted, 40u) << lifted;
}

}  // namespace
}  // namespace tovrin
