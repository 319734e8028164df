#pragma once

#include <string>
#include <vector>

namespace tovrin {

// One installed list on its way from its stored text to the compiled lists: its id (a catalogue
// or custom id) and its normalised names in the order of the text, duplicates included.
struct Blocklist {
    std::string id;
    std::vector<std::string> domains;
};

}  // namespace tovrin
