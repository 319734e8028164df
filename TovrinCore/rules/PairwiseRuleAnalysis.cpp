#include "TovrinCore/rules/PairwiseRuleAnalysis.h"

#include <bit>
#include <optional>

#include "TovrinCore/rules/RuleRelations.h"

namespace tovrin {

namespace {

using Word = RuleRelations::Word;
using Row = RuleRelations::Row;

// Calls visit(j) for every set bit j of the row, lowest first, until it returns false.
template <class Visit>
void forEachBit(const std::vector<Word>& row, Visit visit) {
    for (size_t w = 0; w < row.size(); ++w) {
        for (Word bits = row[w]; bits != 0; bits &= bits - 1) {
            if (!visit(w * 64 + static_cast<size_t>(std::countr_zero(bits)))) return;
        }
    }
}

class Passes {
  public:
    Passes(std::span<const PairwiseRuleAnalysis::Entry> kept,
           const absl::flat_hash_map<RuleMatcher, size_t, KeyedHash>& keptMatchers,
           std::vector<RuleFinding>& findings)
        : kept_(kept),
          keptMatchers_(keptMatchers),
          findings_(findings),
          relations_(matchers(kept), ids(kept)),
          words_(relations_.words()),
          allows_(words_),
          blocks_(words_),
          scratch_(words_) {
        for (size_t i = 0; i < kept.size(); ++i) {
            auto& mask = kept[i].rule->action == RuleAction::allow ? allows_ : blocks_;
            mask[i / 64] |= Word{1} << (i % 64);
        }
    }

    void run() {
        for (size_t r = 0; r < kept_.size(); ++r) {
            if (redundant(r)) continue;
            exception(r);
            if (kept_[r].rule->action == RuleAction::allow) limited(r);
        }
    }

  private:
    static std::vector<const RuleMatcher*> matchers(std::span<const PairwiseRuleAnalysis::Entry> kept) {
        std::vector<const RuleMatcher*> result;
        result.reserve(kept.size());
        for (const auto& entry : kept) result.push_back(entry.matcher);
        return result;
    }
    static std::vector<size_t> ids(std::span<const PairwiseRuleAnalysis::Entry> kept) {
        std::vector<size_t> result;
        result.reserve(kept.size());
        for (const auto& entry : kept) result.push_back(entry.matcherID);
        return result;
    }

    const std::vector<Word>& same(size_t r) const {
        return kept_[r].rule->action == RuleAction::allow ? allows_ : blocks_;
    }
    const std::vector<Word>& opposite(size_t r) const {
        return kept_[r].rule->action == RuleAction::allow ? blocks_ : allows_;
    }

    void append(size_t r, RuleFinding::Kind kind) { findings_.emplace_back(*kept_[r].rule, std::move(kind)); }

    // A wider rule C of the same action covers R, unless a rule K of the opposite action stands
    // between them (so that removing R would change some verdict):
    // - R allows: K blocks, R lies strictly inside K, and C does not lie strictly inside K;
    // - R blocks: K allows, K lies strictly inside C, K overlaps R, and K does not lie strictly
    //   inside R.
    bool redundant(size_t r) {
        const Row inside = relations_.strictlyInside(r);
        const std::vector<Word>& opposite = this->opposite(r);
        const bool allows = kept_[r].rule->action == RuleAction::allow;

        // The opposite rules that could stand between R and any candidate, before the candidate's
        // own condition: for an allow the blocks R lies strictly inside; for a block the allows
        // that overlap R and do not lie strictly inside it.
        std::vector<Word>& between = scratch_;
        const Row overlapping = relations_.overlapping(r);
        const Row contained = relations_.strictlyContains(r);
        for (size_t w = 0; w < words_; ++w) {
            between[w] = allows ? (opposite[w] & inside[w]) : (opposite[w] & overlapping[w] & ~contained[w]);
        }

        std::vector<Word> candidates(words_);
        const std::vector<Word>& same = this->same(r);
        for (size_t w = 0; w < words_; ++w) candidates[w] = same[w] & inside[w];

        std::optional<size_t> covering;
        forEachBit(candidates, [&](size_t c) {
            // Allow: spoiled by a K in `between` that C does not lie strictly inside.
            // Block: spoiled by a K in `between` that lies strictly inside C.
            const Row row = allows ? relations_.strictlyInside(c) : relations_.strictlyContains(c);
            bool spoiled = false;
            for (size_t w = 0; w < words_ && !spoiled; ++w) {
                spoiled = (between[w] & (allows ? ~row[w] : row[w])) != 0;
            }
            if (spoiled) return true;
            covering = c;
            return false;
        });
        if (!covering) return false;
        append(r, RuleFinding::Redundant{*kept_[*covering].rule});
        return true;
    }

    // The innermost wider rule of the opposite action, the earliest when several are innermost.
    void exception(size_t r) {
        const Row inside = relations_.strictlyInside(r);
        const std::vector<Word>& opposite = this->opposite(r);
        std::vector<Word> enclosing(words_);
        for (size_t w = 0; w < words_; ++w) enclosing[w] = opposite[w] & inside[w];

        forEachBit(enclosing, [&](size_t k) {
            const Row within = relations_.strictlyContains(k);
            for (size_t w = 0; w < words_; ++w) {
                if ((enclosing[w] & within[w]) != 0) return true;  // a tighter enclosing rule exists
            }
            append(r, RuleFinding::Exception{*kept_[k].rule});
            return false;
        });
    }

    // Blocks that overlap the allow rule R without either containing the other, unless the shared
    // flows already have a rule of their own.
    void limited(size_t r) {
        const Row overlapping = relations_.overlapping(r);
        const Row inside = relations_.strictlyInside(r);
        const Row contained = relations_.strictlyContains(r);
        std::vector<Word> candidates(words_);
        for (size_t w = 0; w < words_; ++w)
            candidates[w] = blocks_[w] & overlapping[w] & ~inside[w] & ~contained[w];

        const RuleMatcher& m = *kept_[r].matcher;
        std::vector<Rule> limiting;
        forEachBit(candidates, [&](size_t k) {
            if (relations_.equal(r, k)) return true;  // equal conditions lie inside each other
            const auto shared = m.intersection(*kept_[k].matcher);
            if (shared && keptMatchers_.contains(*shared)) return true;
            limiting.push_back(*kept_[k].rule);
            return limiting.size() < PairwiseRuleAnalysis::maxLimitingRules;
        });
        if (!limiting.empty()) append(r, RuleFinding::Limited{std::move(limiting)});
    }

    std::span<const PairwiseRuleAnalysis::Entry> kept_;
    const absl::flat_hash_map<RuleMatcher, size_t, KeyedHash>& keptMatchers_;
    std::vector<RuleFinding>& findings_;
    RuleRelations relations_;
    size_t words_;
    std::vector<Word> allows_;
    std::vector<Word> blocks_;
    std::vector<Word> scratch_;
};

}  // namespace

void PairwiseRuleAnalysis::run(std::span<const Entry> kept,
                               const absl::flat_hash_map<RuleMatcher, size_t, KeyedHash>& keptMatchers,
                               std::vector<RuleFinding>& findings) {
    if (kept.size() < 2) return;
    Passes(kept, keptMatchers, findings).run();
}

}  // namespace tovrin
