#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "TovrinPlatform/https/HttpsClient.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"

namespace tovrin {

// The HTTPS client of the running filter, on libcurl. Requests run one at a time on a serial
// queue of the client's ("Tovrin.https"), each on an easy handle of its own that is cleaned up with it, so no
// connection, address, cookie or session survives a request; cookies and .netrc are never read. The request
// and every redirect (at most 10) must be https; certificates and host names are verified
// against the system's trust store, or the given authorities.
//
// A stalled server cannot hold a request for ever: connecting (TLS included) must end within the
// connect time-out, and a transfer slower than lowSpeedLimit bytes per second for lowSpeedTime
// seconds is abandoned. The body is cut off as soon as it passes maxBodyBytes, so a larger body
// is never held whole.
//
// Failures are described by curl_easy_strerror only: curl's error buffer names hosts.
//
// Destruction abandons the running request and answers the waiting ones as failures.
class LibcurlHttpsClient final : public HttpsClient {
  public:
    struct Options {
        double connectTimeout = 30;
        long lowSpeedLimit = 1;  // bytes per second
        long lowSpeedTime = 60;  // seconds
        size_t maxBodyBytes = 67108864;
        // A file of trusted certificate authorities in place of the system's.
        std::optional<std::filesystem::path> certificateAuthorities;
        // The mark (SO_MARK) of its sockets, which the live host's redirect lets past, so that the
        // filter's own downloads are never handed to itself; 0 for none. A mark the process may not
        // set (without CAP_NET_ADMIN) is left off.
        uint32_t socketMark = 0;
    };

    LibcurlHttpsClient() : LibcurlHttpsClient(Options{}) {}
    explicit LibcurlHttpsClient(Options options);
    ~LibcurlHttpsClient() override;
    LibcurlHttpsClient(const LibcurlHttpsClient&) = delete;
    LibcurlHttpsClient& operator=(const LibcurlHttpsClient&) = delete;

    void get(std::string address, Completion completion) override;

  private:
    // One request, start to end, on the calling thread.
    Result fetch(const std::string& address) const;

    const Options options_;
    std::atomic<bool> abandon_{false};  // read by the running transfer's progress callback
    LinuxSerialQueue requests_;         // last: its destruction finishes the requests first
};

}  // namespace tovrin
