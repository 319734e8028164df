#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TovrinPlatform/https/HttpsClient.h"

namespace tovrin {

// An HTTPS client for tests that reaches no network. An address given an answer is answered at
// once, on the calling thread; any other request waits until the test answers it with
// answerWaiting. Every requested address is recorded, in order.
class FakeHttpsClient final : public HttpsClient {
  public:
    void answer(std::string address, Result result);
    void get(std::string address, Completion completion) override;

    // Answers the oldest waiting request; false when none waits.
    bool answerWaiting(Result result);
    size_t waiting() const;
    std::vector<std::string> requests() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Result> answers_;
    std::deque<Completion> waiting_;
    std::vector<std::string> requests_;
};

}  // namespace tovrin
