#pragma once

namespace tovrin {

// Keeps the kernel's tracking entry of a redirected connection alive as long as the host relays
// it. The redirect's translation of the app's addresses lives in that entry, and an entry lasts only
// its state's timeout after the connection's last packet: days while the connection is open, but a
// minute once either side ended its half (close-wait). A server that answers a half-closed
// connection after a longer silence would find the entry gone, and its bytes would never reach the
// app, which gets them without the filter. So the host's end of the app's connection sends TCP
// keepalives, which renew the entry, as does the app's kernel answering them, after half the
// timeout of the connection's state.
class AppSideKeepalive {
  public:
    // The timeouts of the current network namespace's connection tracking (its sysctls), or the
    // kernel's defaults where they cannot be read.
    static AppSideKeepalive ofThisNamespace();

    // Seconds an entry lasts without packets while the connection is open, and once a side ended.
    AppSideKeepalive(double openTimeout, double halfClosedTimeout);

    // Sets up a listener, whose accepted connections take its keepalive settings: keepalives
    // while open, and soon after a probe goes unanswered. False when the kernel refused them.
    bool setUpListener(int listener) const;
    // An accepted connection one of whose sides ended its half: keepalives before close-wait ends.
    void halfClosed(int accepted) const;

  private:
    int openIdle_;
    int halfClosedIdle_;
    int interval_;
};

}  // namespace tovrin
