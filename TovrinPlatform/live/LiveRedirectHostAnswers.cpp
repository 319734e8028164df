// The live host's DNS answers: read through the system resolver's flow from each server, and
// shown to the filter before a new connection, which may carry no name, is decided.
#include <string>
#include <utility>
#include <vector>

#include "TovrinPlatform/live/DatagramFlowKey.h"
#include "TovrinPlatform/live/LiveDatagramFlow.h"
#include "TovrinPlatform/live/LiveRedirectHost.h"

namespace tovrin {

void LiveRedirectHost::readAnswer(const NetworkEndpoint& local, const NetworkEndpoint& server,
                                  std::vector<uint8_t> payload, double time) {
    const std::string key = DatagramFlowKey::resolverAnswers(server);
    auto found = datagramFlows_.find(key);
    // Past its idle time, or no longer read (a flow the filter passes or dropped, paused past the
    // limit), it ends: the answer finds a flow decided anew.
    if (found != datagramFlows_.end() && (time - found->second->lastActivity >= options_.udpIdleTimeout ||
                                          found->second->stage == LiveDatagramFlow::Stage::passing ||
                                          found->second->stage == LiveDatagramFlow::Stage::dropped)) {
        closeDatagramFlow(key);
        found = datagramFlows_.end();
    }
    LiveDatagramFlow* flow = found != datagramFlows_.end() ? found->second.get() : nullptr;
    if (!flow) {
        if (!roomForFlow()) {
            answerLost(local, server);
            return;
        }
        flow = &newDatagramFlow(key, NetworkEndpoint{}, server, true, time);
    }
    flow->lastActivity = time;
    const uint64_t offset = flow->inboundCount;
    flow->inboundCount += payload.size();
    switch (flow->stage) {
        case LiveDatagramFlow::Stage::deciding:
        case LiveDatagramFlow::Stage::paused:
            if (!hold(*flow, {false, offset, std::move(payload), local}, true, options_.heldAnswerBytesPerServer))
                answerLost(local, server);
            break;
        case LiveDatagramFlow::Stage::inspecting:
            showDatagram(*flow, false, offset, payload);
            // The filter no longer reads this server's answers: the next one is decided anew.
            if (flow->stage != LiveDatagramFlow::Stage::inspecting) closeDatagramFlow(key);
            break;
        case LiveDatagramFlow::Stage::passing:
        case LiveDatagramFlow::Stage::dropped:
            break;  // ended above
    }
}

void LiveRedirectHost::answerLost(const NetworkEndpoint& local, const NetworkEndpoint& server) {
    // The answer reached its app unread: nothing more of that lookup reaches the app, so that a
    // later answer never goes unread too, and the app sees its lookup fail rather than succeed
    // with answers the filter never saw.
    pendingDrops_.push_back({local, server});
    if (answersLost_.happened(now(), options_.limitNoticeInterval)) {
        logger_.error("DNS answers could not be held for the filter: the lookups of %{public}ld answers are dropped",
                      static_cast<int64_t>(answersLost_.count()));
    }
}

void LiveRedirectHost::releaseAnswers(LiveDatagramFlow& flow) {
    if (flow.answersTicket == 0) return;
    heldAnswers_.release(std::exchange(flow.answersTicket, 0));
}

void LiveRedirectHost::afterAnswersRead(size_t loop, Task then) {
    // Nothing on its way from the source and no answer held: no hop between threads.
    if (kernel_.datagrams.idle() && heldAnswers_.none()) {
        then();
        return;
    }
    // The source hands over what it had, the first loop takes it in behind that, and then waits
    // for the flows that hold answers to be decided.
    kernel_.datagrams.settle([this, loop, then = std::move(then)]() mutable {
        post([this, loop, then = std::move(then)]() mutable {
            heldAnswers_.afterHeld([this, loop, then = std::move(then)]() mutable {
                if (!closing_.load()) loops_[loop]->identification->async(std::move(then));
            });
        });
    });
}

}  // namespace tovrin
