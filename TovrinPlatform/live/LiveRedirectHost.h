#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/any_invocable.h>

#include "TovrinCore/values/SipHasher.h"
#include "TovrinCore/values/UUID.h"
#include "TovrinPlatform/live/AppSideKeepalive.h"
#include "TovrinPlatform/live/ConnectFailure.h"
#include "TovrinPlatform/live/ConnectionOrigin.h"
#include "TovrinPlatform/live/DatagramEnds.h"
#include "TovrinPlatform/live/DatagramSource.h"
#include "TovrinPlatform/live/FailedDestinations.h"
#include "TovrinPlatform/live/HeldAnswers.h"
#include "TovrinPlatform/live/LiveDatagramFlow.h"
#include "TovrinPlatform/live/LiveFlowShares.h"
#include "TovrinPlatform/live/LiveLimitNotice.h"
#include "TovrinPlatform/live/LiveRedirectOptions.h"
#include "TovrinPlatform/live/SocketOwner.h"
#include "TovrinPlatform/live/TrafficRedirect.h"
#include "TovrinPlatform/log/Logger.h"
#include "TovrinPlatform/provider/ContentFilterProvider.h"
#include "TovrinPlatform/provider/ObservedConfiguration.h"
#include "TovrinPlatform/provider/ProviderHost.h"
#include "TovrinPlatform/system/Clock.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/system/LinuxSerialQueue.h"

namespace tovrin {

struct RelayedConnection;

// Runs the filter over the machine's live traffic. New outbound TCP connections are redirected
// to a loopback listener; each accepted connection becomes a flow handed to the filter with its
// original destination and the audit token of the process that opened it. Its verdict is
// enforced: an allowed connection is connected to its destination and both directions are spliced;
// a dropped one is reset; a paused one waits for the filter's resume; the first bytes the filter
// wants to see are held and shown to it before they go on (the answers of a lookup over TCP one
// whole message at a time). UDP cannot be held up: DNS answers reach the filter at once as the
// inbound bytes of the resolver's own flow from their server, whatever app asked; outbound
// datagrams (lookups too) make a flow decided on its first datagrams (with a QUIC server's
// long-header packets as its inbound bytes), and a drop stops the flow's later datagrams. A new
// connection is handed to the filter only once the DNS answers that reached the machine before it
// were shown, so that one decided by its address finds the name its app looked up.
//
// The redirect exists only while the listener runs and the filter started: it is installed once
// both are ready (replacing, in one step, a table an earlier run left behind, which refuses
// connections meanwhile), and removed when stopping only after every relayed connection was reset,
// since the kernel translates their addresses only while the table is there.
//
// Connections are relayed on a few threads, each with an epoll loop of its own: every loop accepts
// connections (the kernel wakes one idle loop for each) and keeps them, or hands one to a loop that
// relays fewer, which then owns it to its end; the first also handles the datagrams. Each loop has
// an identification thread beside it, on which its new flows are identified and handed to the
// filter, so that reading the process tables never holds up bytes in flight and the owners of many
// new connections are looked up side by side. resumeFlow and apply may come from any thread.
class LiveRedirectHost final : public ProviderHost {
  public:
    // The kernel's parts the host works with.
    struct Kernel {
        TrafficRedirect& redirect;
        const ConnectionOrigin& origin;
        DatagramSource& datagrams;
    };

    LiveRedirectHost(LiveRedirectOptions options, Kernel kernel, const Logger& logger,
                     const Clock& clock = Clock::system());
    ~LiveRedirectHost() override;

    LiveRedirectHost(const LiveRedirectHost&) = delete;
    LiveRedirectHost& operator=(const LiveRedirectHost&) = delete;

    void apply(FilterSettings settings, Completion completion) override;
    void resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) override;
    FilterConfiguration filterConfiguration() const override { return configuration_.current(); }
    Observation observeConfiguration(ConfigurationHandler handler) override {
        return configuration_.observe(std::move(handler));
    }

    // Opens the listener, starts the provider (waiting until its settings are applied), then
    // installs the redirect and opens the datagram source. On failure nothing is left installed
    // and the error says why.
    std::optional<ProviderError> start(ContentFilterProvider& provider);
    // Closes the listener, resets every connection, removes the redirect and stops the provider,
    // waiting for it.
    void stop();
    // start, then wait for requestStop, then stop. Returns start's error.
    std::optional<ProviderError> run(ContentFilterProvider& provider);
    // Ends run; safe from any thread (not from a signal handler itself).
    void requestStop();

    // The loopback port of the listener, once started.
    uint16_t listenerPort() const { return port_; }
    // Makes every loop look at its clock now (pause limits, reports, idle flows), as it does a few
    // times a second.
    void wake();

  private:
    using Task = absl::AnyInvocable<void()>;

    // A relay thread and what only it touches, but for its task queue.
    struct Loop {
        size_t index = 0;
        FileDescriptor epoll;
        FileDescriptor wakeEvent;
        std::thread thread;
        // Identifies the loop's new connections (the first loop's: the UDP flows too), in order.
        std::unique_ptr<LinuxSerialQueue> identification;
        std::mutex mutex;  // guards tasks
        std::deque<Task> tasks;
        absl::flat_hash_map<uint64_t, std::unique_ptr<RelayedConnection>> connections;
        // Connections given to the loop and not yet forgotten by it; read by the accepting loops.
        std::atomic<size_t> connectionCount = 0;
        std::vector<uint64_t> closed;
        // Connections whose connect failed, reset once the kernel's table holds the server's answer.
        std::vector<uint64_t> failedConnects;
        bool running = true;
        double nextTimerCheck = 0;
    };

    bool openListeners();
    // Watching the listeners, on every loop: never before the filter's settings apply, and not
    // while no descriptor is left for another connection. Safe from any loop.
    void watchListeners();
    // With acceptMutex_ held.
    void unwatchListeners();
    void pauseAccepting(const char* reason);
    void noteNothingWaits();
    void resumeAccepting();
    // To the first loop, which handles the datagrams and tells the limits' notices.
    void post(Task task);
    void post(Loop& loop, Task task);
    Loop& mainLoop() { return *loops_.front(); }
    void runLoop(Loop& loop);
    void runTasks(Loop& loop);
    void checkTimers(Loop& loop);
    void shutDownLoop(Loop& loop);
    // Stops the loops (closing every connection) and their identification threads.
    void stopThreads();

    // TCP.
    // On the loop whose epoll reported the listener: the connections it accepts are its own.
    void acceptConnections(Loop& loop, int listener);
    Loop& leastBusy(Loop& accepting);
    // Connections accepted and not yet forgotten, over all loops.
    size_t openConnections() const;
    // On the loop a new connection was handed to: from now on that loop's own.
    void adoptConnection(Loop& loop, std::unique_ptr<RelayedConnection> owned);
    // `local` is the app's end as the listener accepted it, `listener` the accepted socket's own.
    void identifyConnection(size_t loop, uint64_t number, UUID identifier, NetworkEndpoint local,
                            std::optional<NetworkEndpoint> listener, NetworkEndpoint remote);
    // Runs `then` once every DNS answer that reached the machine before this call was shown to the
    // filter: at once on the calling thread when none waits, else on the loop's identification thread.
    void afterAnswersRead(size_t loop, Task then);
    // A connection beyond its user's share: reset, never handed to the filter.
    void refuseConnection(Loop& loop, uint64_t number);
    void applyNewFlowVerdict(RelayedConnection& connection, const NewFlowVerdict& verdict);
    void connectUpstream(RelayedConnection& connection);
    void upstreamEvent(RelayedConnection& connection, uint32_t events);
    // Connects to servers (LiveRedirectHostUpstream.cpp).
    void upstreamConnected(RelayedConnection& connection);
    // A connect that failed with `error`.
    void upstreamFailed(RelayedConnection& connection, int error);
    // True when the destination is remembered for the connection's user.
    bool rememberFailure(RelayedConnection& connection, ConnectFailure failure);
    // What the app's side reported while the server is not connected.
    void appSideEvent(RelayedConnection& connection, uint32_t events);
    // A connect unanswered for long, or abandoned by its app.
    void checkUpstream(RelayedConnection& connection, double time);
    // At the end of a loop's pass: the failed destinations to the kernel, then the failed
    // connections reset.
    void settleFailedConnects(Loop& loop);
    // Before a connection that did not end in order closes its sockets.
    void forgetUpstreamTracking(RelayedConnection& connection);
    void progress(RelayedConnection& connection);
    bool progressDirection(RelayedConnection& connection, bool outbound);
    bool show(RelayedConnection& connection, bool outbound);
    void applyDataVerdict(RelayedConnection& connection, bool outbound, const DataVerdict& verdict);
    // Ending connections (LiveRedirectHostEnding.cpp).
    void outboundEnded(RelayedConnection& connection);
    void keepAppSideTracked(RelayedConnection& connection);
    // How a connection ends: both sides closed; one failed; the filter dropped it; the host stops.
    enum class Ending { finished, failed, dropped, stopped };
    void close(RelayedConnection& connection, Ending ending);
    // A connection failing, or reset by the stop, while the filter still looks at its outbound
    // bytes (or waits to hear their end), some of its bytes having reached the other side: the
    // filter's decision on the end of its outbound side; none for any other connection.
    std::optional<DataVerdict> decideCutOffWhileFiltered(RelayedConnection& connection);
    void forgetClosed(Loop& loop);
    // Closes the socket with a reset rather than an orderly end.
    static void resetSocket(FileDescriptor& socket);

    // A resume of a paused flow, or one that came before the pause it answers; others are ignored.
    template <class Flow>
    void resume(Flow& flow, NewFlowVerdict verdict);

    // UDP.
    void datagramArrived(DatagramSource::Datagram datagram);
    // The flow a datagram between these ends belongs to, made when there is none and one may be;
    // null when it is refused (then dropped in the kernel) or makes none. `heldSize`: what its
    // first datagram asks to hold.
    LiveDatagramFlow* follow(const NetworkEndpoint& local, const NetworkEndpoint& remote, bool outbound,
                             size_t heldSize, double time);
    // Whether the table has room for one more flow, once idle ones ended.
    bool roomForFlow();
    LiveDatagramFlow& newDatagramFlow(const std::string& key, const NetworkEndpoint& local,
                                      const NetworkEndpoint& remote, bool resolverAnswers, double time);
    // Holds a datagram of a flow being decided; false when it is beyond the flow's count (DNS answers
    // have none), its `room` in bytes or the bytes held in all.
    bool hold(LiveDatagramFlow& flow, LiveDatagramFlow::Held datagram, bool answer, size_t room);
    void identifyDatagramFlow(UUID identifier, NetworkEndpoint local, NetworkEndpoint remote, bool resolverAnswers);
    void applyNewFlowVerdict(LiveDatagramFlow& flow, const NewFlowVerdict& verdict);
    void showDatagram(LiveDatagramFlow& flow, bool outbound, uint64_t offset,
                      const std::vector<uint8_t>& payload);
    void applyDataVerdict(LiveDatagramFlow& flow, bool outbound, const DataVerdict& verdict);
    void dropDatagramFlow(LiveDatagramFlow& flow);
    // Drops a paused flow the filter did not resume in time, or resumed with another pause.
    void abandonPaused(LiveDatagramFlow& flow);
    // A new UDP flow the host cannot follow: its datagrams are dropped from now on.
    void refuseDatagramFlow(const NetworkEndpoint& local, const NetworkEndpoint& remote,
                            LiveLimitNotice& notice, const char* reason);
    void releaseHeld(LiveDatagramFlow& flow);
    // DNS answers (LiveRedirectHostAnswers.cpp). An answer from `server` to the lookup at `local`,
    // shown through the resolver's flow from that server.
    void readAnswer(const NetworkEndpoint& local, const NetworkEndpoint& server, std::vector<uint8_t> payload,
                    double time);
    // An answer that could not be held for the filter: its lookup is dropped from now on.
    void answerLost(const NetworkEndpoint& local, const NetworkEndpoint& server);
    // The flow's answers were shown or will never be: connections waiting for them go on.
    void releaseAnswers(LiveDatagramFlow& flow);
    // Hands the kernel the flows dropped since the last time, in one step.
    void flushDrops();
    void closeDatagramFlow(const std::string& key);
    // The end of a datagram flow, idle or at the stop: a flow the filter still looks at hears that
    // its outbound side ended (its datagrams went out already), and one that asked for reports
    // gets its last.
    void endDatagramFlow(LiveDatagramFlow& flow);
    void checkDatagramTimers(double now);

    void report(const FilterFlowRef& flow, FilterReport::Event event, uint64_t inbound, uint64_t outbound);

    // What the filter's settings do with a flow, then the filter's own verdict when it is handed over.
    std::optional<NewFlowVerdict> verdictFor(const FilterFlowRef& flow);
    // The flow the filter is handed, named after the owner of the app's socket; a flow whose
    // process is not found is handed as one of an app that cannot be identified.
    FilterFlowRef makeFlow(UUID identifier, uint8_t protocol, const NetworkEndpoint& remote,
                           const std::optional<SocketOwner>& owner) const;
    // A flow to a DNS server's port, over UDP or TCP, while a resolver is known: the filter is told
    // that the resolver sends it, and reads its answers as the resolver's.
    bool isLookup(const NetworkEndpoint& remote) const;
    double now() const { return clock_.continuous(); }

    LiveRedirectOptions options_;
    Kernel kernel_;
    const Logger& logger_;
    const Clock& clock_;
    ObservedConfiguration configuration_;
    ContentFilterProvider* provider_ = nullptr;

    // Shared with other threads.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<FilterSettings> settings_;
    std::optional<std::optional<ProviderError>> started_;
    bool stopRequested_ = false;
    std::atomic<bool> closing_ = false;

    std::vector<std::unique_ptr<Loop>> loops_;  // never empty
    std::vector<FileDescriptor> listeners_;
    std::atomic<uint16_t> port_ = 0;
    bool datagramsOpen_ = false;
    bool redirectInstalled_ = false;
    // The open connections and the places loops took for connections they are accepting right now.
    std::atomic<size_t> placesTaken_ = 0;
    // Set while the loops do not watch the listeners because a limit was reached; a loop that
    // forgets a connection then looks again.
    std::atomic<bool> acceptingPaused_ = false;
    std::mutex flowsMutex_;  // guards connectionsByFlow_
    // The loop and number of each open connection, by its flow.
    absl::flat_hash_map<UUID, std::pair<size_t, uint64_t>, KeyedHash> connectionsByFlow_;

    // The first loop's own.
    absl::flat_hash_map<std::string, std::unique_ptr<LiveDatagramFlow>>
        datagramFlows_;  // by local and remote end
    absl::flat_hash_map<UUID, std::string, KeyedHash> datagramFlowsByFlow_;
    std::vector<DatagramEnds> pendingDrops_;
    HeldAnswers heldAnswers_;
    LiveFlowShares datagramShares_;  // also charged on the first identification thread
    // Sized at start from the connection limit; also charged on the identification threads.
    std::optional<LiveFlowShares> connectionShares_;
    LiveLimitNotice connectionShareTaken_;
    // Shared by the loops; changes reach the kernel under the flush lock, in order.
    FailedDestinations failedDestinations_;
    std::mutex failedDestinationsFlush_;
    LiveLimitNotice failedDestinationsFull_;  // the first loop's
    // The namespace's, read at start.
    std::optional<AppSideKeepalive> keepalive_;
    size_t heldDatagramBytes_ = 0;
    LiveLimitNotice datagramTableFull_;
    LiveLimitNotice datagramShareTaken_;
    LiveLimitNotice datagramBytesHeld_;
    LiveLimitNotice answersLost_;
    size_t connectionLimit_ = 0;
    std::mutex acceptMutex_;  // guards accepting_ and the listeners' place in the loops' epolls
    bool accepting_ = false;
    // Written with acceptMutex_ held; read without it to spare the lock on every empty accept.
    std::atomic<bool> acceptingPauseTold_ = false;
    std::atomic<uint64_t> nextNumber_ = 0;
};

}  // namespace tovrin
