#pragma once

#include <string_view>

namespace tovrin {

// What the filter tells a replay about its work, for the summary at the end. The filter calls it
// from any thread.
class ReplayObserver {
  public:
    virtual ~ReplayObserver() = default;

    // A flow was decided: the verdict word of the filter's log line ("allow" or "BLOCK") and the
    // reason of the decision.
    virtual void flowDecided(std::string_view verdict, std::string_view reason) = 0;
    // A reader learnt a name: "tls", "http" or "quic" from a flow's first bytes, "dns" from an
    // answer.
    virtual void nameLearnt(std::string_view reader, std::string_view name) = 0;
    // A blocklist blocked a flow.
    virtual void listHit(std::string_view listID) = 0;
};

}  // namespace tovrin
