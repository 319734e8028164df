#pragma once

#include <string_view>

namespace tovrin {

// Receives the signpost intervals of a signposter that was given one; tests use it to see which
// intervals a path opened and closed. Called from any thread.
class SignpostSink {
  public:
    enum class Edge { begin, end };

    virtual ~SignpostSink() = default;
    virtual void signpost(Edge edge, std::string_view subsystem, std::string_view category,
                          std::string_view name) = 0;
};

}  // namespace tovrin
