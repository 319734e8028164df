/*
 * Answers requests from a table of canned results, or parks their completions in a queue, and logs
 * every address either way. get and answerWaiting both run completions after releasing the lock,
 * so a completion may issue another request.
 */
#include "TovrinPlatform/testing/FakeHttpsClient.h"

#include <optional>

namespace tovrin {

void FakeHttpsClient::answer(std::string address, Result result) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::move(address), std::move(result));
}

void FakeHttpsClient::get(std::string address, Completion completion) {
    std::optional<Result> result;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(address);
        // An answer set later does not reach a request already waiting; only answerWaiting does,
        // oldest first, whatever its address.
        const auto found = answers_.find(address);
        if (found == answers_.end()) {
            waiting_.push_back(std::move(completion));
            return;
        }
        // Copied, not moved, so the same address is answered again on every later get.
        result = found->second;
    }
    completion(std::move(*result));
}

bool FakeHttpsClient::answerWaiting(Result result) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return false;
        completion = std::move(waiting_.front());
        waiting_.pop_front();
    }
    completion(std::move(result));
    return true;
}

size_t FakeHttpsClient::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::vector<std::string> FakeHttpsClient::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace tovrin
