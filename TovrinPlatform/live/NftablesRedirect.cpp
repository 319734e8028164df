#include "TovrinPlatform/live/NftablesRedirect.h"

#include <nftables/libnftables.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "TovrinCore/values/IPAddress.h"
#include "TovrinPlatform/live/StaleConnectionEntries.h"
#include "TovrinPlatform/live/TrafficRedirect.h"

namespace tovrin {

// One libnftables context with its messages kept in memory. Its netlink socket is opened when the
// context is made, so every later command reaches the namespace the table was installed in, whatever
// thread sends it.
struct NftablesRedirect::Context {
    nft_ctx* handle = nullptr;

    Context() : handle(nft_ctx_new(NFT_CTX_DEFAULT)) {
        if (!handle) return;
        nft_ctx_buffer_output(handle);
        nft_ctx_buffer_error(handle);
    }
    ~Context() {
        if (handle) nft_ctx_free(handle);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // None when the commands ran; else nft's message.
    std::optional<std::string> run(const std::string& commands) {
        if (!handle) return std::string("libnftables could not start");
        if (nft_run_cmd_from_buffer(handle, commands.c_str()) == 0) return std::nullopt;
        const char* message = nft_ctx_get_error_buffer(handle);
        std::string text = message && *message ? message : "nft command failed";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
};

namespace {

constexpr const char* leaseSet = "udp_lease";
// The destinations that connects failed to, by user, with how the table answers a new connection to
// one: a verdict map for each family.
constexpr const char* failedMap4 = "failed4";
constexpr const char* failedMap6 = "failed6";
// A SYN that opens a connection, not a server's SYN-ACK.
constexpr const char* firstSYN = "tcp flags & (syn | ack) == syn";

// nft takes whole milliseconds; an element must expire, so never less than one.
std::string timeoutText(double seconds) {
    const double milliseconds = std::isfinite(seconds) ? std::clamp(seconds * 1000, 1.0, 86'400'000.0) : 1.0;
    return "timeout " + std::to_string(static_cast<int64_t>(milliseconds)) + "ms";
}

std::string leaseElement(double seconds) {
    return "udp " + timeoutText(seconds);
}

// What the table does with a new connection to a destination that failed so: what the app would
// have met without the filter.
std::string verdictFor(ConnectFailure failure) {
    switch (failure) {
        case ConnectFailure::refused:
            return "jump refuse_connection";
        case ConnectFailure::unanswered:
            return "drop";
        case ConnectFailure::hostUnreachable:
            return "jump host_unreachable";
        case ConnectFailure::networkUnreachable:
            return "jump network_unreachable";
    }
    return "drop";
}

}  // namespace

bool NftablesRedirect::isValidTableName(const std::string& table) {
    if (table.empty() || table.size() > 64) return false;
    for (char c : table) {
        const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!fits) return false;
    }
    return true;
}

std::string NftablesRedirect::ruleset(const Settings& settings) {
    if (!isValidTableName(settings.table) || settings.listenerPort == 0) return {};
    const std::string& table = settings.table;
    const std::string port = std::to_string(settings.listenerPort);
    // "add" then "delete" empties any leftover table of this name in the same transaction as the
    // new one is made, so there is no moment without the table and no failure when none was there.
    std::string text = "add table inet " + table + "\ndelete table inet " + table + "\n";
    text += "table inet " + table + " {\n";
    text += "  set dropped4 {\n    type ipv4_addr . inet_service . ipv4_addr . inet_service\n    flags timeout\n  }\n";
    text += "  set dropped6 {\n    type ipv6_addr . inet_service . ipv6_addr . inet_service\n    flags timeout\n  }\n";
    const std::string failedSize = std::to_string(TrafficRedirect::failedDestinationCapacity);
    text += "  map " + std::string(failedMap4) + " {\n    type uid . ipv4_addr . inet_service : verdict\n    flags timeout\n    size " +
            failedSize + "\n  }\n";
    text += "  map " + std::string(failedMap6) + " {\n    type uid . ipv6_addr . inet_service : verdict\n    flags timeout\n    size " +
            failedSize + "\n  }\n";
    // The lease: its one element lasts until the process stops renewing it.
    text += "  set " + std::string(leaseSet) +
            " {\n    type inet_proto\n    flags timeout\n    elements = { " +
            leaseElement(settings.leaseSeconds) + " }\n  }\n";
    text += "  chain refuse_connection {\n    reject with tcp reset\n  }\n";
    text += "  chain host_unreachable {\n    reject with icmpx host-unreachable\n  }\n";
    text += "  chain network_unreachable {\n    reject with icmpx no-route\n  }\n";
    // Before the redirect: a first SYN to a destination that a connect of the same user failed to
    // lately is answered as the server answered, so that the app falls back to another address at
    // once instead of seeing its connection accepted by the listener.
    text += "  chain failed_output {\n    type filter hook output priority -150; policy accept;\n";
    for (const char* family : {"ip", "ip6"}) {
        text += "    " + std::string(firstSYN) + " ";
        if (settings.bypassMark != 0) text += "meta mark != " + std::to_string(settings.bypassMark) + " ";
        text += "meta skuid . " + std::string(family) + " daddr . tcp dport vmap @" +
                (family == std::string("ip") ? failedMap4 : failedMap6) + "\n";
    }
    text += "  }\n";
    text += "  chain nat_output {\n    type nat hook output priority -100; policy accept;\n";
    if (settings.bypassMark != 0) text += "    meta mark " + std::to_string(settings.bypassMark) + " return\n";
    // Connections to the listener itself are left alone; the same port on another host is not.
    text += "    fib daddr type local tcp dport " + port + " return\n";
    // Only a connection's first SYN is redirected: a packet of an open connection that conntrack
    // tracks anew (its entry was cleared or had expired) goes on to its own end.
    text += "    " + std::string(firstSYN) + " ct state new redirect to :" + port + "\n  }\n";
    text += "  chain filter_output {\n    type filter hook output priority 0; policy accept;\n";
    text += "    ip saddr . udp sport . ip daddr . udp dport @dropped4 drop\n";
    text += "    ip6 saddr . udp sport . ip6 daddr . udp dport @dropped6 drop\n";
    // Without the lease a new UDP flow is dropped: lookups still go out, so the next start can
    // resolve what it needs, and flows that already had an answer keep going.
    text += "    meta l4proto udp udp dport != 53 ";
    if (settings.bypassMark != 0) text += "meta mark != " + std::to_string(settings.bypassMark) + " ";
    text += "ct state new meta l4proto != @" + std::string(leaseSet) + " drop\n";
    // Runs after the nat chain, so a redirected SYN is addressed to the listener on loopback by
    // now. Any other first SYN but the host's own met an entry that kept it from being redirected
    // (or none could be made) and would reach its server unseen: the app is refused instead. The
    // flags are tested first, so that the packets of open connections cost one comparison.
    text += "    " + std::string(firstSYN) + " ip daddr 127.0.0.1 tcp dport " + port + " return\n";
    text += "    " + std::string(firstSYN) + " ip6 daddr ::1 tcp dport " + port + " return\n";
    text += "    " + std::string(firstSYN) + " ";
    if (settings.bypassMark != 0) text += "meta mark != " + std::to_string(settings.bypassMark) + " ";
    text += "reject with tcp reset\n  }\n";
    // Answers already on their way to a dropped flow are dropped as they arrive.
    text += "  chain filter_input {\n    type filter hook input priority 0; policy accept;\n";
    text += "    ip daddr . udp dport . ip saddr . udp sport @dropped4 drop\n";
    text += "    ip6 daddr . udp dport . ip6 saddr . udp sport @dropped6 drop\n  }\n}\n";
    return text;
}

std::unique_ptr<NftablesRedirect> NftablesRedirect::install(const Settings& settings, const Logger& logger) {
    const std::string text = ruleset(settings);
    if (text.empty()) {
        logger.error("nftables table %{public}s not installed: invalid table name or listener port %{public}hu",
                     settings.table, settings.listenerPort);
        return nullptr;
    }
    auto context = std::make_unique<Context>();
    if (auto failure = context->run(text)) {
        logger.error("nftables table %{public}s not installed: %{public}s", settings.table, *failure);
        return nullptr;
    }
    logger.log("nftables table %{public}s installed: new TCP connections go to port %{public}hu", settings.table,
               settings.listenerPort);
    // After the table, which resets what meets such an entry meanwhile.
    const StaleConnectionEntries::Cleared cleared = StaleConnectionEntries::clear();
    if (cleared.failure) {
        logger.error("stale connection-tracking entries not all cleared: %{public}s; a connection that meets one is "
                     "refused until it expires",
                     *cleared.failure);
    } else if (cleared.removed > 0) {
        logger.info("%{public}ld stale connection-tracking entries cleared", static_cast<int64_t>(cleared.removed));
    }
    return std::unique_ptr<NftablesRedirect>(new NftablesRedirect(settings.table, std::move(context), logger));
}

bool NftablesRedirect::exists(const std::string& table) {
    if (!isValidTableName(table)) return false;
    Context context;
    return !context.run("list table inet " + table + "\n");
}

bool NftablesRedirect::removeStale(const std::string& table, const Logger& logger) {
    if (!isValidTableName(table)) {
        logger.error("nftables table %{public}s not removed: invalid table name", table);
        return false;
    }
    Context context;
    if (auto failure = context.run("add table inet " + table + "\ndelete table inet " + table + "\n")) {
        logger.error("stale nftables table %{public}s not removed: %{public}s", table, *failure);
        return false;
    }
    return true;
}

NftablesRedirect::NftablesRedirect(std::string table, std::unique_ptr<Context> context, const Logger& logger)
    : table_(std::move(table)), logger_(logger), context_(std::move(context)) {}

NftablesRedirect::~NftablesRedirect() { remove(); }

void NftablesRedirect::remove() {
    std::lock_guard lock(mutex_);
    if (!context_) return;
    if (auto failure = context_->run("delete table inet " + table_ + "\n")) {
        logger_.error("nftables table %{public}s not removed: %{public}s", table_, *failure);
    } else {
        logger_.log("nftables table %{public}s removed", table_);
    }
    context_.reset();
}

std::optional<std::string> NftablesRedirect::renewLease(double seconds) {
    // Adding an element that is there keeps its old expiry, so the set is emptied and the element
    // added again; the one transaction never shows the set empty to a packet.
    const std::string set = "inet " + table_ + " " + leaseSet;
    const std::string commands =
        "flush set " + set + "\nadd element " + set + " { " + leaseElement(seconds) + " }\n";
    std::lock_guard lock(mutex_);
    if (!context_) return std::string("the table was removed");
    return context_->run(commands);
}

void NftablesRedirect::updateFailedDestinations(std::span<const FailedDestinationChange> changes, double seconds) {
    std::string commands;
    for (const FailedDestinationChange& change : changes) {
        const std::optional<IPAddress> address = change.destination.address();
        if (!address) continue;
        const std::string element = std::to_string(change.user) + " . " + address->description() + " . " +
                                    std::to_string(change.destination.port);
        const std::string map = "inet " + table_ + " " + (address->isV4() ? failedMap4 : failedMap6);
        // Deleting an element that is missing (it expired) fails the whole transaction: it is added
        // first, as it was, so that the deletion always finds it.
        if (change.before) {
            commands += "add element " + map + " { " + element + " : " + verdictFor(*change.before) + " }\n";
            commands += "delete element " + map + " { " + element + " }\n";
        }
        if (change.after) {
            commands += "add element " + map + " { " + element + " " + timeoutText(seconds) + " : " +
                        verdictFor(*change.after) + " }\n";
        }
    }
    if (commands.empty()) return;
    std::lock_guard lock(mutex_);
    if (!context_) return;
    if (auto failure = context_->run(commands))
        logger_.error("destinations of failed connects not updated: %{public}s", *failure);
}

void NftablesRedirect::dropDatagrams(const NetworkEndpoint& local, const NetworkEndpoint& remote, double seconds) {
    const DatagramEnds flow{local, remote};
    dropDatagrams(std::span(&flow, 1), seconds);
}

void NftablesRedirect::dropDatagrams(std::span<const DatagramEnds> flows, double seconds) {
    const std::string timeout = std::string(1, ' ').append(timeoutText(seconds));
    std::string elements4, elements6;
    for (const DatagramEnds& flow : flows) {
        const auto from = flow.local.address();
        const auto to = flow.remote.address();
        if (!from || !to || from->family() != to->family()) {
            logger_.error("datagrams not dropped: the endpoints are not addresses of one family");
            continue;
        }
        std::string& elements = from->isV4() ? elements4 : elements6;
        if (!elements.empty()) elements += ", ";
        elements += from->description() + " . " + std::to_string(flow.local.port) + " . " + to->description() +
                    " . " + std::to_string(flow.remote.port) + timeout;
    }
    std::string commands;
    if (!elements4.empty()) commands += "add element inet " + table_ + " dropped4 { " + elements4 + " }\n";
    if (!elements6.empty()) commands += "add element inet " + table_ + " dropped6 { " + elements6 + " }\n";
    if (commands.empty()) return;
    std::lock_guard lock(mutex_);
    if (!context_) return;
    if (auto failure = context_->run(commands)) logger_.error("datagrams not dropped: %{public}s", *failure);
}

}  // namespace tovrin
