#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <mutex>

#include <absl/functional/function_ref.h>

#include "TovrinPlatform/system/FileDescriptor.h"

namespace tovrin {

// A netlink socket that asks the kernel one request at a time and reads its answer to it. The
// socket is opened with the value, so it keeps asking the network namespace it was made in.
// Safe to use from any thread.
class NetlinkRequester {
  public:
    // `protocol` is the netlink family, e.g. NETLINK_SOCK_DIAG.
    explicit NetlinkRequester(int protocol);

    // Sends the request, numbering it, and hands `answer` the kernel's first message in reply
    // (an error message included); false when it cannot be sent or no reply comes within a second.
    bool ask(nlmsghdr& request, absl::FunctionRef<void(const nlmsghdr& reply)> answer) const;

  private:
    mutable std::mutex mutex_;  // one request at a time on the socket
    FileDescriptor netlink_;
    mutable uint32_t sequence_ = 0;
};

}  // namespace tovrin
