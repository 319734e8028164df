#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TovrinCore/policy/Blocklist.h"
#include "TovrinCore/values/DomainTrie.h"
#include "TovrinCore/values/DomainTrieBatchBuilder.h"

namespace tovrin {

// Up to 8 installed blocklists merged into one label trie whose node values are list bits: list i
// owns bit 1 << i, so one walk over a host's labels answers for every list at once. Immutable once
// built; copies share the trie.
class CompiledBlocklists {
  public:
    // The bits of a node's value byte.
    static constexpr size_t maxLists = 8;

    class Builder;

    // No lists: the same value as empty().
    CompiledBlocklists();
    // Compiles the first 8 lists, in order; later lists are dropped. Each list's names are freed as
    // soon as they are in the trie, so that peak memory stays near the size of the result.
    explicit CompiledBlocklists(std::vector<Blocklist> lists);

    // Compiled from no lists; built once and shared.
    static const CompiledBlocklists& empty();

    // The compiled ids; position i owns bit 1 << i. An id given twice stays twice.
    const std::vector<std::string>& ids() const { return ids_; }
    // The listed domains; a node's value is the set of lists that list exactly that domain.
    const DomainTrie& trie() const { return *trie_; }
    const std::shared_ptr<const DomainTrie>& sharedTrie() const { return trie_; }

    // Bit i for every given id whose first position in ids() is i.
    template <class Ids>
    uint8_t mask(const Ids& ids) const {
        uint8_t bits = 0;
        for (const auto& id : ids) bits |= bit(std::string_view(id));
        return bits;
    }
    uint8_t mask(std::initializer_list<std::string_view> ids) const { return mask<>(ids); }

    // The lists that hold the host or one of its parent domains.
    uint8_t bits(std::string_view host) const { return trie_->matchedBits(host); }
    uint8_t bits(const DomainTrie::LabelKeys& host) const { return trie_->matchedBits(host); }
    // The ids of bits(host), in position order.
    std::vector<std::string> lists(std::string_view host) const;

    // Bytes held by the trie.
    int64_t memoryFootprint() const { return static_cast<int64_t>(trie_->memoryFootprint()); }

  private:
    CompiledBlocklists(std::vector<std::string> ids, std::shared_ptr<const DomainTrie> trie)
        : ids_(std::move(ids)), trie_(std::move(trie)) {}

    // The bit of the id's first position, or 0.
    uint8_t bit(std::string_view id) const;

    std::vector<std::string> ids_;
    std::shared_ptr<const DomainTrie> trie_;
};

// Compiles lists one at a time, so that a caller loading stored lists can read, parse and add one
// list and free its text and names before reading the next.
class CompiledBlocklists::Builder {
  public:
    // Adds the next list and frees its names. A list past the 8th is dropped; the result says
    // whether the list was taken. Names the trie refuses are skipped.
    bool add(Blocklist&& list);
    bool isFull() const { return ids_.size() >= maxLists; }

    CompiledBlocklists build() &&;

  private:
    DomainTrie::BatchBuilder trie_;
    std::vector<std::string> ids_;
};

}  // namespace tovrin
