#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "TovrinPlatform/live/DatagramEnds.h"
#include "TovrinPlatform/live/FailedDestinationChange.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/provider/NetworkEndpoint.h"

struct nft_ctx;

namespace tovrin {

// The filter's own nftables table in the network namespace it was installed in: a nat output chain
// that sends every new outbound TCP connection to the local listener, and filter chains that drop
// the datagrams of the UDP flows the filter refused, leaving and arriving. The table lives exactly as long as
// this value, so the redirect exists only while a listener can take the connections.
//
// A SYN that conntrack does not call new (it met a stale entry) is not redirected; the table resets
// every first SYN that was not, but the host's own, so that none reaches its server unseen, and
// installing it clears the stale entries (StaleConnectionEntries).
//
// UDP is read only after the kernel passed it, so a table whose process was killed would let new
// UDP flows pass unseen. The table therefore holds a lease that its process renews: once the lease
// lapses, new outbound UDP flows are dropped, except DNS lookups (to port 53) and the marked
// sockets' own, as a stale table refuses new TCP connections.
//
// The listener accepts an app's connection before its server is asked, so the table also answers a
// user's new connections to a destination that a connect of that user failed to lately as the
// server did (a reset, nothing, an ICMP error), letting the app fall back to another address. Those
// destinations are elements of a verdict map for each family, expiring on their own.
//
// The rules are made only from numbers and a table name of [a-z0-9_]; nothing from outside the
// process reaches the nft text. Safe to use from any thread.
class NftablesRedirect {
  public:
    struct Settings {
        std::string table = "tovrin";
        uint16_t listenerPort = 0;
        // Packets of sockets carrying this mark (SO_MARK) are never redirected: the listener's own
        // upstream connections. Zero means no socket is exempt.
        uint32_t bypassMark = 0;
        // How long the UDP lease lasts from the install.
        double leaseSeconds = 5;
    };

    // The nft commands that replace any table of the settings' name with the filter's: empty when
    // the name or the listener port is not valid.
    static std::string ruleset(const Settings& settings);

    // Installs the table, replacing a stale one of the same name (left by a process that was
    // killed) in the same transaction. None, with the reason logged, when it cannot.
    static std::unique_ptr<NftablesRedirect> install(const Settings& settings, const Logger& logger);

    // Whether a table of this name is in place, such as one left by a process that was killed.
    static bool exists(const std::string& table);

    // Deletes a table left by a process that could not remove it. True when no such table remains.
    static bool removeStale(const std::string& table, const Logger& logger);

    NftablesRedirect(const NftablesRedirect&) = delete;
    NftablesRedirect& operator=(const NftablesRedirect&) = delete;
    ~NftablesRedirect();

    // Drops the UDP datagrams between local and remote, both ways, for the next `seconds`. Endpoints must be
    // addresses of one family (an IPv4-mapped IPv6 address counts as IPv4); others are logged and
    // ignored.
    void dropDatagrams(const NetworkEndpoint& local, const NetworkEndpoint& remote, double seconds);
    // The same for many flows in one transaction; a flow whose endpoints do not fit is left out.
    void dropDatagrams(std::span<const DatagramEnds> flows, double seconds);

    // Applies the changes to the destinations that connects failed to, in order and in one
    // transaction; the entries they add expire after `seconds`.
    void updateFailedDestinations(std::span<const FailedDestinationChange> changes, double seconds);

    // Lets new UDP flows pass for the next `seconds`, in one small nftables transaction. None when
    // renewed; else the reason (the caller decides how often to say it).
    std::optional<std::string> renewLease(double seconds);

    // Deletes the table; later calls do nothing.
    void remove();

    const std::string& table() const { return table_; }

    static bool isValidTableName(const std::string& table);

  private:
    struct Context;
    NftablesRedirect(std::string table, std::unique_ptr<Context> context, const Logger& logger);

    std::string table_;
    const Logger& logger_;
    std::mutex mutex_;
    std::unique_ptr<Context> context_;  // none once removed
};

}  // namespace tovrin
