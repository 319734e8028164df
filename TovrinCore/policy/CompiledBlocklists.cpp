/*
 * Compiles blocklists into a shared DomainTrie through Builder and reads list bits back out. The
 * constructor feeds lists to Builder in order until it is full and then builds; bit and lists
 * translate between ids and bit positions, capped at maxLists.
 */
#include "TovrinCore/policy/CompiledBlocklists.h"

namespace tovrin {

CompiledBlocklists::CompiledBlocklists() : trie_(DomainTrie::empty()) {}

CompiledBlocklists::CompiledBlocklists(std::vector<Blocklist> lists) {
    Builder builder;
    for (auto& list : lists) {
        if (!builder.add(std::move(list))) break;
    }
    // Frees the emptied list shells before the trie is built.
    lists.clear();
    *this = std::move(builder).build();
}

const CompiledBlocklists& CompiledBlocklists::empty() {
    static const CompiledBlocklists compiled;
    return compiled;
}

// The loop stops at the first match, so an id given twice yields the bit of its earlier position.
uint8_t CompiledBlocklists::bit(std::string_view id) const {
    for (size_t i = 0; i < ids_.size() && i < maxLists; ++i) {
        if (ids_[i] == id) return static_cast<uint8_t>(1u << i);
    }
    return 0;
}

std::vector<std::string> CompiledBlocklists::lists(std::string_view host) const {
    const uint8_t bits = this->bits(host);
    std::vector<std::string> covering;
    for (size_t i = 0; i < ids_.size() && i < maxLists; ++i) {
        if (bits & (1u << i)) covering.push_back(ids_[i]);
    }
    return covering;
}

bool CompiledBlocklists::Builder::add(Blocklist&& list) {
    if (isFull()) return false;
    // The list's bit; a name on several lists gets the union of their bits.
    trie_.add(list.domains, static_cast<uint8_t>(1u << ids_.size()));
    // Release the names now rather than when the caller's value goes away.
    std::vector<std::string>().swap(list.domains);
    ids_.push_back(std::move(list.id));
    return true;
}

CompiledBlocklists CompiledBlocklists::Builder::build() && {
    // When no list was added, this returns the default value with the empty trie instead of
    // building one.
    if (ids_.empty()) return CompiledBlocklists();
    auto trie = std::make_shared<const DomainTrie>(std::move(trie_).build());
    return CompiledBlocklists(std::move(ids_), std::move(trie));
}

}  // namespace tovrin
