#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include <absl/functional/any_invocable.h>

namespace tovrin {

// Fetches one resource over HTTPS, keeping nothing between requests: no cookies, no stored
// credentials, no cache. Only https addresses are fetched, and only https redirects followed.
// The body is held in memory, so it is cut off once it passes a limit.
//
// Linux: LibcurlHttpsClient. Test double: FakeHttpsClient, which answers from a table.
class HttpsClient {
  public:
    // The server answered; the body is whole.
    struct Response {
        int status = 0;
        std::string body;
    };
    // The body passed the client's limit and was cut off while it arrived.
    struct BodyTooLarge {};
    // No answer: the description says why (it names no host or address).
    struct Failure {
        std::string description;
    };
    using Result = std::variant<Response, BodyTooLarge, Failure>;
    using Completion = absl::AnyInvocable<void(Result)>;

    virtual ~HttpsClient() = default;

    // Starts a GET of the address and returns at once; the completion is called exactly once,
    // on a thread of the client's, when the request has ended.
    virtual void get(std::string address, Completion completion) = 0;
};

}  // namespace tovrin
