#include "TovrinPlatform/live/AppSideKeepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tovrin {

namespace {

// The kernel's defaults: five days for an open connection, a minute in close-wait.
constexpr double defaultOpenTimeout = 432000;
constexpr double defaultHalfClosedTimeout = 60;
// The kernel takes keepalive times of 1 to 32,767 seconds.
constexpr int longestIdle = 32767;
// Probes left unanswered before the host's end gives the connection up. The app's end is on this
// machine, whose kernel answers at once; one that does not is gone.
constexpr int unansweredProbes = 3;

double sysctl(const char* name, double fallback) {
    std::ifstream file(std::string("/proc/sys/net/netfilter/") + name);
    double seconds = 0;
    if (!(file >> seconds) || !(seconds > 0)) return fallback;
    return seconds;
}

// Half the timeout, in whole seconds the kernel takes: a probe renews the entry well before it ends.
int halfOf(double timeout) {
    return static_cast<int>(std::clamp(std::floor(timeout / 2), 1.0, static_cast<double>(longestIdle)));
}

bool set(int socket, int level, int option, int value) {
    return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

}  // namespace

AppSideKeepalive AppSideKeepalive::ofThisNamespace() {
    return AppSideKeepalive(sysctl("nf_conntrack_tcp_timeout_established", defaultOpenTimeout),
                            sysctl("nf_conntrack_tcp_timeout_close_wait", defaultHalfClosedTimeout));
}

AppSideKeepalive::AppSideKeepalive(double openTimeout, double halfClosedTimeout)
    : openIdle_(halfOf(openTimeout)),
      halfClosedIdle_(halfOf(halfClosedTimeout)),
      // An unanswered probe is sent again before the half-closed entry could end.
      interval_(std::max(1, halfOf(halfClosedTimeout) / 2)) {}

bool AppSideKeepalive::setUpListener(int listener) const {
    return set(listener, SOL_SOCKET, SO_KEEPALIVE, 1) && set(listener, IPPROTO_TCP, TCP_KEEPIDLE, openIdle_) &&
           set(listener, IPPROTO_TCP, TCP_KEEPINTVL, interval_) &&
           set(listener, IPPROTO_TCP, TCP_KEEPCNT, unansweredProbes);
}

void AppSideKeepalive::halfClosed(int accepted) const {
    set(accepted, IPPROTO_TCP, TCP_KEEPIDLE, halfClosedIdle_);
}

}  // namespace tovrin
