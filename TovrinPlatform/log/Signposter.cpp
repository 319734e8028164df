/*
 * Forwards an edge to the sink, once the inline edges have checked that it is set.
 */
#include "TovrinPlatform/log/Signposter.h"

namespace tovrin {

void Signposter::report(SignpostSink::Edge edge, const char* name) const noexcept {
    sink_->signpost(edge, subsystem_, category_, name);
}

}  // namespace tovrin
