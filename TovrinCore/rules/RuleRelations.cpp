#include "TovrinCore/rules/RuleRelations.h"

#include <cstdint>
#include <string_view>

#include <absl/container/flat_hash_map.h>

namespace tovrin {

namespace {

using Scope = RuleMatcher::AppScope;
using Destination = RuleMatcher::Destination;

constexpr uint8_t inside = 1;    // the row value lies inside the column value
constexpr uint8_t overlaps = 2;  // the row and column values meet

// Gives each distinct value of one matcher field a small number and holds the field's relations
// between every two distinct values, so that each question is asked of the field only once.
template <class Value>
class FieldTable {
  public:
    uint32_t add(const Value& value) {
        auto [entry, inserted] = numbers_.try_emplace(value, static_cast<uint32_t>(values_.size()));
        if (inserted) values_.push_back(value);
        return entry->second;
    }

    const std::vector<Value>& values() const { return values_; }

    // Asks `isSubset` of every ordered pair and `meet` of every unordered pair, except the pairs
    // `known` answers in advance (their relations are set by `set`).
    template <class Meet, class Known>
    void relate(Meet meet, Known known) {
        count_ = values_.size();
        relations_.assign(count_ * count_, 0);
        for (size_t a = 0; a < count_; ++a) {
            for (size_t b = a; b < count_; ++b) {
                if (known(values_[a], values_[b])) continue;
                uint8_t forward = values_[a].isSubset(values_[b]) ? inside : 0;
                uint8_t backward = values_[b].isSubset(values_[a]) ? inside : 0;
                if (meet(values_[a], values_[b])) {
                    forward |= overlaps;
                    backward |= overlaps;
                }
                relations_[a * count_ + b] |= forward;
                relations_[b * count_ + a] |= backward;
            }
        }
    }

    void set(size_t a, size_t b, uint8_t bits) { relations_[a * count_ + b] |= bits; }
    uint8_t relation(size_t a, size_t b) const { return relations_[a * count_ + b]; }

  private:
    absl::flat_hash_map<Value, uint32_t, KeyedHash> numbers_;
    std::vector<Value> values_;
    std::vector<uint8_t> relations_;
    size_t count_ = 0;
};

// Domains nest by whole labels: a normalised domain lies inside another exactly when the other is
// the domain itself or one of its suffixes after a ".". Walking each domain's few suffixes through
// a table of the listed domains finds every nested pair without comparing every two domains.
void relateDomains(FieldTable<Destination>& destinations) {
    const auto& values = destinations.values();
    absl::flat_hash_map<std::string_view, uint32_t, KeyedHash> numbers;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].kind() == Destination::Kind::domain) numbers.emplace(values[i].domainName(), i);
    }
    for (size_t a = 0; a < values.size(); ++a) {
        if (values[a].kind() != Destination::Kind::domain) continue;
        const std::string_view name = values[a].domainName();
        for (size_t at = 0;;) {
            if (auto found = numbers.find(name.substr(at)); found != numbers.end()) {
                destinations.set(a, found->second, inside | overlaps);
                destinations.set(found->second, a, overlaps);
            }
            at = name.find('.', at);
            if (at == std::string_view::npos) break;
            ++at;
        }
    }
}

// Containment and overlap of the ports field, as the matcher judges them: absent ports cover
// every port; a matcher without ports lies inside no matcher with ports.
bool portsInside(const std::optional<PortRange>& inner, const std::optional<PortRange>& outer) {
    return !outer || (inner && inner->isSubset(*outer));
}
bool portsMeet(const std::optional<PortRange>& a, const std::optional<PortRange>& b) {
    return !a || !b || a->overlaps(*b);
}

}  // namespace

RuleRelations::RuleRelations(std::span<const RuleMatcher* const> matchers, std::span<const size_t> ids)
    : size_(matchers.size()),
      words_((matchers.size() + 63) / 64),
      ids_(ids.begin(), ids.end()),
      inside_(size_ * words_),
      contains_(size_ * words_),
      overlaps_(size_ * words_) {
    // A matcher lies inside another, or overlaps it, exactly when each of its three fields does.
    // Scopes and destinations repeat across rules, so their relations come from tables of the
    // distinct values; the ports are compared directly.
    FieldTable<Scope> scopes;
    FieldTable<Destination> destinations;
    std::vector<uint32_t> scopeOf(size_), destinationOf(size_);
    for (size_t i = 0; i < size_; ++i) {
        scopeOf[i] = scopes.add(matchers[i]->app);
        destinationOf[i] = destinations.add(matchers[i]->destination);
    }
    // Two scopes meet when one contains the other.
    scopes.relate([](const Scope& a, const Scope& b) { return a.isSubset(b) || b.isSubset(a); },
                  [](const Scope&, const Scope&) { return false; });
    destinations.relate([](const Destination& a, const Destination& b) { return a.overlaps(b); },
                        [](const Destination& a, const Destination& b) {
                            return a.kind() == Destination::Kind::domain &&
                                   b.kind() == Destination::Kind::domain;
                        });
    relateDomains(destinations);

    for (size_t i = 0; i < size_; ++i) {
        const auto& portsI = matchers[i]->ports;
        for (size_t j = i; j < size_; ++j) {
            const auto& portsJ = matchers[j]->ports;
            const uint8_t forward = scopes.relation(scopeOf[i], scopeOf[j]) &
                                    destinations.relation(destinationOf[i], destinationOf[j]);
            // Overlap is asked even of a matcher with itself: ports stored upside down overlap
            // nothing, not even themselves.
            if ((forward & overlaps) && portsMeet(portsI, portsJ)) {
                set(overlaps_, words_, i, j);
                set(overlaps_, words_, j, i);
            }
            if (ids_[i] == ids_[j]) continue;
            if ((forward & inside) && portsInside(portsI, portsJ)) {
                set(inside_, words_, i, j);
                set(contains_, words_, j, i);
            }
            const uint8_t backward = scopes.relation(scopeOf[j], scopeOf[i]) &
                                     destinations.relation(destinationOf[j], destinationOf[i]);
            if ((backward & inside) && portsInside(portsJ, portsI)) {
                set(inside_, words_, j, i);
                set(contains_, words_, i, j);
            }
        }
    }
}

}  // namespace tovrin
