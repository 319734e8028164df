#include "TovrinPlatform/live/LiveRedirectHost.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <latch>
#include <variant>

#include "TovrinPlatform/live/DNSMessageWindow.h"
#include "TovrinPlatform/live/LiveDatagramFlow.h"
#include "TovrinPlatform/live/RelayedConnection.h"
#include "TovrinPlatform/live/SocketAddress.h"
#include "TovrinPlatform/live/UpstreamWait.h"
#include "TovrinPlatform/provider/ProviderStop.h"
#include "TovrinPlatform/system/UsableCPUs.h"

namespace tovrin {

namespace {

// Epoll tags: the wake event, a listener by index, or a connection's number with its side.
constexpr uint64_t wakeTag = 0;
constexpr uint64_t listenerTag = uint64_t{1} << 63;
constexpr uint64_t upstreamSide = 1;
constexpr int maxEvents = 64;
// How often a loop looks at its clock when nothing happens, in milliseconds.
constexpr int timerPeriod = 250;
constexpr int bindAttempts = 8;
// Connections a loop accepts for one wake-up.
constexpr int acceptBatch = 4;
// A relayed connection holds up to six descriptors: two sockets and a pipe for each direction.
constexpr size_t descriptorsPerConnection = 6;
// Descriptors left to the rest of the process (its databases, control clients, downloads, logs).
constexpr rlim_t reservedDescriptors = 128;
// Relay loops at most: the kernel's TCP work for both hops of a connection runs on the thread that
// moves its bytes, so one loop is bound by a core; one per CPU spreads it, and a loop takes its
// core only while there is traffic to move.
constexpr int maximumLoops = 8;

// One loop per CPU the process may run on (its affinity, which a service manager or container may
// narrow), up to maximumLoops.
size_t relayLoops() { return static_cast<size_t>(std::min(UsableCPUs::count(), maximumLoops)); }

// As many connections as the descriptor limit leaves room for, so that the connections already
// relayed always find the descriptors for their pipes.
size_t connectionsTheDescriptorsAllow() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    if (limit.rlim_cur <= reservedDescriptors + descriptorsPerConnection) return 1;
    return static_cast<size_t>((limit.rlim_cur - reservedDescriptors) / descriptorsPerConnection);
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

uint64_t connectionTag(uint64_t number, bool upstream) {
    return number << 1 | (upstream ? upstreamSide : 0);
}

bool watch(int epoll, int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

FileDescriptor listenOn(const NetworkEndpoint& endpoint) {
    const std::optional<SocketAddress> address = SocketAddress::of(endpoint);
    FileDescriptor socket(::socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return {};
    const int yes = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (address->family() == AF_INET6)
        ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(socket.get(), address->address(), address->length) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        return {};
    }
    return socket;
}

}  // namespace

LiveRedirectHost::LiveRedirectHost(LiveRedirectOptions options, Kernel kernel, const Logger& logger,
                                   const Clock& clock)
    : options_(std::move(options)),
      kernel_(kernel),
      logger_(logger),
      clock_(clock),
      configuration_(options_.configuration),
      datagramShares_(options_.datagramFlowsPerUser, options_.datagramFlowsPerApp),
      failedDestinations_(TrafficRedirect::failedDestinationCapacity, options_.failedDestinationsPerUser,
                          options_.failedDestinationSeconds) {
    for (size_t index = 0; index < relayLoops(); ++index) {
        loops_.push_back(std::make_unique<Loop>());
        loops_.back()->index = index;
    }
}

LiveRedirectHost::~LiveRedirectHost() {
    stop();
    stopThreads();
}

void LiveRedirectHost::apply(FilterSettings settings, Completion completion) {
    // The completion runs later on the loop, never inside the provider's own call.
    post([this, settings = std::move(settings), completion = std::move(completion)]() mutable {
        {
            std::lock_guard lock(mutex_);
            settings_ = std::move(settings);
        }
        completion(std::nullopt);
    });
}

void LiveRedirectHost::resumeFlow(const FilterFlowRef& flow, NewFlowVerdict verdict) {
    if (!flow) return;
    std::optional<std::pair<size_t, uint64_t>> connection;
    {
        std::lock_guard lock(flowsMutex_);
        if (const auto found = connectionsByFlow_.find(flow->identifier); found != connectionsByFlow_.end())
            connection = found->second;
    }
    if (connection) {
        Loop& loop = *loops_[connection->first];
        post(loop, [this, &loop, number = connection->second, verdict = std::move(verdict)]() mutable {
            const auto found = loop.connections.find(number);
            if (found != loop.connections.end() && !found->second->closed)
                resume(*found->second, std::move(verdict));
        });
        return;
    }
    post([this, identifier = flow->identifier, verdict = std::move(verdict)]() mutable {
        if (const auto key = datagramFlowsByFlow_.find(identifier); key != datagramFlowsByFlow_.end())
            resume(*datagramFlows_.at(key->second), std::move(verdict));
    });
}

template <class Flow>
void LiveRedirectHost::resume(Flow& flow, NewFlowVerdict verdict) {
    if (flow.stage == Flow::Stage::paused) {
        flow.stage = Flow::Stage::deciding;
        applyNewFlowVerdict(flow, verdict);
    } else if (flow.stage == Flow::Stage::deciding && !flow.earlyResume) {
        flow.earlyResume = std::move(verdict);  // the pause verdict it answers is on its way
    }
}

// MARK: Start and stop

std::optional<ProviderError> LiveRedirectHost::start(ContentFilterProvider& provider) {
    provider_ = &provider;
    for (const std::unique_ptr<Loop>& loop : loops_) {
        loop->epoll = FileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
        loop->wakeEvent = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!loop->epoll || !loop->wakeEvent ||
            !watch(loop->epoll.get(), loop->wakeEvent.get(), EPOLLIN, wakeTag)) {
            provider_ = nullptr;
            return ProviderError{std::string("the event loop could not be made: ") + std::strerror(errno)};
        }
    }
    connectionLimit_ = options_.connectionLimit != 0 ? options_.connectionLimit : connectionsTheDescriptorsAllow();
    const size_t perUser = options_.connectionsPerUser != 0 ? options_.connectionsPerUser
                                                            : std::max<size_t>(1, connectionLimit_ / 4);
    connectionShares_.emplace(perUser, perUser);  // a share per user; a user's apps share it
    keepalive_.emplace(AppSideKeepalive::ofThisNamespace());
    // Fail safe: without a listener there is no redirect, so no connection is sent nowhere.
    if (!openListeners()) {
        provider_ = nullptr;
        return ProviderError{std::string("the listener could not be opened: ") + std::strerror(errno)};
    }
    for (const std::unique_ptr<Loop>& loop : loops_) {
        loop->identification = std::make_unique<LinuxSerialQueue>("Tovrin.filter.relay",
                                                                  LinuxSerialQueue::Priority::userInitiated);
        loop->thread = std::thread([this, &loop = *loop] { runLoop(loop); });
    }

    provider.startFilter([this](std::optional<ProviderError> error) {
        std::lock_guard lock(mutex_);
        started_ = std::move(error);
        wake_.notify_all();
    });
    std::optional<ProviderError> failure;
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return started_.has_value(); });
        failure = *started_;
    }
    if (failure) {
        failure->description = "the filter did not start: " + failure->description;
        stopThreads();
        provider_ = nullptr;
        return failure;
    }
    // The settings apply: connections that reach the listener from now on are decided by them.
    post([this] { watchListeners(); });
    // Installed in one step with the removal of a table an earlier run left behind, which refused
    // every new connection until now; a failure leaves that table in place.
    if (!kernel_.redirect.install(port_)) {
        stop();
        return ProviderError{"the redirect could not be installed"};
    }
    redirectInstalled_ = true;
    datagramsOpen_ = kernel_.datagrams.open([this](const DatagramSource::Datagram& datagram) {
        heldAnswers_.posted();
        post([this, datagram]() mutable {
            datagramArrived(std::move(datagram));
            heldAnswers_.taken();
        });
    });
    if (!datagramsOpen_)
        logger_.error("UDP datagrams cannot be read: DNS answers and UDP flows are not filtered");
    logger_.log("live filtering on port %{public}hu", port_.load());
    return std::nullopt;
}

std::optional<ProviderError> LiveRedirectHost::run(ContentFilterProvider& provider) {
    if (std::optional<ProviderError> error = start(provider)) return error;
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopRequested_; });
    }
    stop();
    return std::nullopt;
}

void LiveRedirectHost::requestStop() {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    wake_.notify_all();
}

void LiveRedirectHost::stop() {
    if (!provider_) return;
    if (datagramsOpen_) kernel_.datagrams.close();
    datagramsOpen_ = false;
    // The listener closes and every connection is reset while the redirect is still in place: the
    // kernel translates a redirected connection's addresses only while a nat chain exists, so a
    // reset sent after the table went would never reach the app, whose socket would wait on.
    // New connections meanwhile wait unaccepted, and are refused when the listener closes.
    stopThreads();
    if (redirectInstalled_) kernel_.redirect.remove();
    redirectInstalled_ = false;
    stopProviderAndWait(*provider_, ProviderStopReason::userInitiated);
    provider_ = nullptr;
}

void LiveRedirectHost::stopThreads() {
    {
        std::lock_guard lock(acceptMutex_);
        closing_.store(true);
        unwatchListeners();
    }
    // Once every loop went round once more, none accepts any longer; what they accepted until then
    // is with its loop (or in its task queue) before that loop is told to end, and is reset there.
    // The listeners close only after that; connections still queued on them are then refused.
    std::vector<Loop*> running;
    for (const std::unique_ptr<Loop>& loop : loops_) {
        if (loop->thread.joinable()) running.push_back(loop.get());
    }
    std::latch roundDone(static_cast<std::ptrdiff_t>(running.size()));
    for (Loop* loop : running) post(*loop, [&roundDone] { roundDone.count_down(); });
    roundDone.wait();
    for (const std::unique_ptr<Loop>& loop : loops_) {
        if (!loop->thread.joinable()) continue;
        post(*loop, [this, &loop = *loop] { shutDownLoop(loop); });
        loop->thread.join();
    }
    listeners_.clear();
    // Lets the flows being identified finish; they hand nothing on.
    for (const std::unique_ptr<Loop>& loop : loops_) loop->identification.reset();
}

void LiveRedirectHost::shutDownLoop(Loop& loop) {
    for (auto& [number, connection] : loop.connections) close(*connection, Ending::stopped);
    loop.failedConnects.clear();
    forgetClosed(loop);
    loop.running = false;
    if (loop.index != 0) return;
    for (auto& [key, flow] : datagramFlows_) {
        endDatagramFlow(*flow);
        if (flow->owner) datagramShares_.giveBack(*flow->owner);
    }
    datagramFlows_.clear();
    heldDatagramBytes_ = 0;
    datagramFlowsByFlow_.clear();
    heldAnswers_.clear();  // what waits for answers is reset with its connection
}

bool LiveRedirectHost::openListeners() {
    const NetworkEndpoint v4{NetworkEndpoint::IPv4{127, 0, 0, 1}, options_.listenerPort};
    NetworkEndpoint::IPv6 loopback6{};
    loopback6[15] = 1;
    for (int attempt = 0; attempt < bindAttempts; ++attempt) {
        listeners_.clear();
        FileDescriptor first = listenOn(v4);
        if (!first) return false;
        const uint16_t port = SocketAddress::local(first.get())->endpoint()->port;
        FileDescriptor second = listenOn(NetworkEndpoint{loopback6, port});
        if (!second && errno == EADDRINUSE && options_.listenerPort == 0) continue;  // try another port
        if (!second) logger_.error("no IPv6 loopback listener: IPv6 connections are refused while filtering");
        listeners_.push_back(std::move(first));
        if (second) listeners_.push_back(std::move(second));
        for (const FileDescriptor& listener : listeners_) {
            if (!keepalive_->setUpListener(listener.get()))
                logger_.error("connections get no keepalives (%{public}s): a half-closed connection's late answer "
                              "may not reach its app",
                              std::strerror(errno));
        }
        port_ = port;
        return true;
    }
    return false;
}

// Every loop watches the listeners, and the kernel wakes one waiting loop for each new connection
// (EPOLLEXCLUSIVE): an idle loop takes it, and no loop hands connections to another.
void LiveRedirectHost::watchListeners() {
    std::lock_guard lock(acceptMutex_);
    if (accepting_ || closing_.load()) return;
    for (const std::unique_ptr<Loop>& loop : loops_) {
        for (size_t index = 0; index < listeners_.size(); ++index) {
            if (!watch(loop->epoll.get(), listeners_[index].get(), EPOLLIN | EPOLLEXCLUSIVE,
                       listenerTag | index)) {
                logger_.error("the listener cannot be watched: %{public}s", std::strerror(errno));
            }
        }
    }
    accepting_ = true;
    acceptingPaused_ = false;
}

void LiveRedirectHost::unwatchListeners() {
    for (const std::unique_ptr<Loop>& loop : loops_) {
        for (const FileDescriptor& listener : listeners_)
            ::epoll_ctl(loop->epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
    }
    accepting_ = false;
}

// Connections that arrive meanwhile wait in the listener's queue (and, once it is full, the app's
// kernel tries again): none is refused or dropped, and the loop is not woken for them again and
// again.
void LiveRedirectHost::pauseAccepting(const char* reason) {
    std::lock_guard lock(acceptMutex_);
    if (!accepting_) return;
    unwatchListeners();
    acceptingPaused_ = true;
    if (!acceptingPauseTold_) {
        logger_.error("new connections wait: %{public}s; the %{public}ld open connections are served on",
                      reason, static_cast<int64_t>(openConnections()));
        acceptingPauseTold_ = true;
    }
}

// No connection waits any more: a pause from now on is a new one, told again. Only while the loops
// watch the listeners: a loop that found the queue empty just before another paused says nothing.
void LiveRedirectHost::noteNothingWaits() {
    std::lock_guard lock(acceptMutex_);
    if (!accepting_ || !acceptingPauseTold_) return;
    logger_.log("new connections are accepted again");
    acceptingPauseTold_ = false;
}

void LiveRedirectHost::resumeAccepting() {
    if (listeners_.empty() || closing_.load() || openConnections() >= connectionLimit_) return;
    watchListeners();
}

// MARK: The loops

void LiveRedirectHost::post(Task task) {
    post(mainLoop(), std::move(task));
}

void LiveRedirectHost::post(Loop& loop, Task task) {
    {
        std::lock_guard lock(loop.mutex);
        loop.tasks.push_back(std::move(task));
    }
    const uint64_t one = 1;
    if (loop.wakeEvent) [[maybe_unused]]
        const ssize_t written = ::write(loop.wakeEvent.get(), &one, sizeof one);
}

void LiveRedirectHost::wake() {
    for (const std::unique_ptr<Loop>& loop : loops_) {
        post(*loop, [this, &loop = *loop] {
            loop.nextTimerCheck = 0;
            checkTimers(loop);
        });
    }
}

void LiveRedirectHost::runLoop(Loop& loop) {
    epoll_event events[maxEvents];
    while (loop.running) {
        const int count = ::epoll_wait(loop.epoll.get(), events, maxEvents, timerPeriod);
        for (int index = 0; index < count; ++index) {
            const uint64_t tag = events[index].data.u64;
            if (tag == wakeTag) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t read = ::read(loop.wakeEvent.get(), &value, sizeof value);
            } else if (tag & listenerTag) {
                const size_t listener = tag & ~listenerTag;
                if (listener < listeners_.size()) acceptConnections(loop, listeners_[listener].get());
            } else if (const auto found = loop.connections.find(tag >> 1); found != loop.connections.end()) {
                RelayedConnection& connection = *found->second;
                if (tag & upstreamSide) {
                    upstreamEvent(connection, events[index].events);
                } else {
                    appSideEvent(connection, events[index].events);
                    progress(connection);
                }
            }
        }
        runTasks(loop);
        checkTimers(loop);
        settleFailedConnects(loop);
        forgetClosed(loop);
        if (loop.index == 0) flushDrops();
    }
}

void LiveRedirectHost::runTasks(Loop& loop) {
    std::deque<Task> tasks;
    {
        std::lock_guard lock(loop.mutex);
        tasks.swap(loop.tasks);
    }
    for (Task& task : tasks) {
        task();
        forgetClosed(loop);
    }
}

void LiveRedirectHost::checkTimers(Loop& loop) {
    const double time = now();
    if (time < loop.nextTimerCheck) return;
    loop.nextTimerCheck = time + timerPeriod / 1000.0;
    // Descriptors may have been freed elsewhere in the process.
    if (loop.index == 0 && acceptingPaused_.load()) resumeAccepting();
    for (auto& [number, owned] : loop.connections) {
        RelayedConnection& connection = *owned;
        if (connection.closed) continue;
        if (connection.stage == RelayedConnection::Stage::paused &&
            time - connection.openedAt >= options_.pauseLimit) {
            logger_.error("a paused flow was not resumed in time and is reset");
            close(connection, Ending::dropped);
            continue;
        }
        if (connection.stage != RelayedConnection::Stage::relaying) continue;
        checkUpstream(connection, time);
        if (connection.closed) continue;
        if (connection.upstreamState == RelayedConnection::Upstream::none &&
            UpstreamWait::over(connection, time, options_.firstBytesWait)) {
            // The app waits for the server to speak first.
            connectUpstream(connection);
        }
        if (!connection.closed && connection.reporting.statisticsDue(time, options_.statisticsInterval)) {
            report(connection.flow, FilterReport::Event::flowStatistics, connection.inbound.received(),
                   connection.outbound.received());
        }
    }
    if (loop.index == 0) checkDatagramTimers(time);
}

void LiveRedirectHost::report(const FilterFlowRef& flow, FilterReport::Event event, uint64_t inbound,
                              uint64_t outbound) {
    provider_->handleReport(FilterReport{flow, event, inbound, outbound});
}

// MARK: TCP connections

void LiveRedirectHost::acceptConnections(Loop& loop, int listener) {
    // A few at a time: the listener stays ready while connections wait, and the kernel wakes other
    // idle loops for them, so that a burst of connections is spread over the loops.
    for (int accepted = 0; accepted < acceptBatch && !closing_.load(); ++accepted) {
        // The connection's place is taken before it is accepted, so that loops accepting at once
        // never pass the limit together.
        if (placesTaken_.fetch_add(1) >= connectionLimit_) {
            --placesTaken_;
            // Only a limit the open connections reach pauses accepting; a place another loop holds
            // while it accepts is given back or used at once, and the listener, still ready while
            // a connection waits, wakes a loop again.
            if (openConnections() >= connectionLimit_) {
                pauseAccepting("as many connections are relayed as the descriptor limit allows");
                // A connection that ended meanwhile looked for a pause before there was one.
                resumeAccepting();
            }
            return;
        }
        FileDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            const int error = errno;
            --placesTaken_;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (outOfDescriptors(error)) {
                pauseAccepting("the process is out of descriptors");
                return;
            }
            if (error != EAGAIN && error != EWOULDBLOCK) {
                logger_.error("a connection could not be accepted: %{public}s", std::strerror(error));
            } else if (acceptingPauseTold_.load(std::memory_order_relaxed)) {
                noteNothingWaits();
            }
            return;
        }
        const std::optional<SocketAddress> peer = SocketAddress::peer(client.get());
        const std::optional<SocketAddress> own = SocketAddress::local(client.get());
        const std::optional<NetworkEndpoint> local = peer ? peer->endpoint() : std::nullopt;
        const std::optional<NetworkEndpoint> destination = kernel_.origin.originalDestination(client.get());
        // A connection made to the listener itself was not redirected: it has nowhere to go.
        if (!local || !destination || (own && own->endpoint() == destination)) {
            --placesTaken_;
            resetSocket(client);
            continue;
        }
        auto owned = std::make_unique<RelayedConnection>();
        RelayedConnection& connection = *owned;
        connection.number = nextNumber_.fetch_add(1, std::memory_order_relaxed) + 1;
        Loop& relay = leastBusy(loop);
        connection.loop = relay.index;
        connection.identifier = UUID::random();
        connection.local = *local;
        if (own) connection.listener = own->endpoint();
        connection.remote = *destination;
        connection.carriesAnswers = isLookup(connection.remote);
        connection.openedAt = now();
        connection.client = std::move(client);
        {
            std::lock_guard lock(flowsMutex_);
            connectionsByFlow_[connection.identifier] = {connection.loop, connection.number};
        }
        ++relay.connectionCount;
        if (&relay == &loop) {
            adoptConnection(loop, std::move(owned));
        } else {
            post(relay, [this, &relay, owned = std::move(owned)]() mutable {
                adoptConnection(relay, std::move(owned));
            });
        }
    }
}

size_t LiveRedirectHost::openConnections() const {
    size_t open = 0;
    for (const std::unique_ptr<Loop>& loop : loops_) open += loop->connectionCount.load();
    return open;
}

// The accepting loop keeps a connection unless another relays fewer: a lone connection then needs
// no hand-off, and a burst of long ones (bulk transfers) is spread over the loops' cores.
LiveRedirectHost::Loop& LiveRedirectHost::leastBusy(Loop& accepting) {
    Loop* least = &accepting;
    for (const std::unique_ptr<Loop>& other : loops_) {
        if (other->connectionCount.load(std::memory_order_relaxed) <
            least->connectionCount.load(std::memory_order_relaxed))
            least = other.get();
    }
    return *least;
}

void LiveRedirectHost::adoptConnection(Loop& loop, std::unique_ptr<RelayedConnection> owned) {
    RelayedConnection& connection = *owned;
    loop.connections.emplace(connection.number, std::move(owned));
    if (!watch(loop.epoll.get(), connection.client.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
               connectionTag(connection.number, false))) {
        close(connection, Ending::failed);
        return;
    }
    loop.identification->async([this, loop = loop.index, number = connection.number,
                                identifier = connection.identifier, local = connection.local,
                                listener = connection.listener, remote = connection.remote] {
        identifyConnection(loop, number, identifier, local, listener, remote);
    });
}

void LiveRedirectHost::applyNewFlowVerdict(RelayedConnection& connection, const NewFlowVerdict& verdict) {
    connection.reporting.follow(verdict, now());
    if (std::holds_alternative<NewFlowVerdict::Drop>(verdict.action)) {
        close(connection, Ending::dropped);
        return;
    }
    if (std::holds_alternative<NewFlowVerdict::Pause>(verdict.action)) {
        if (connection.stage == RelayedConnection::Stage::paused) {  // resumed with another pause
            close(connection, Ending::dropped);
        } else if (std::optional<NewFlowVerdict> resumed =
                       std::exchange(connection.earlyResume, std::nullopt)) {
            connection.stage = RelayedConnection::Stage::paused;
            applyNewFlowVerdict(connection, *resumed);
        } else {
            connection.stage = RelayedConnection::Stage::paused;
            if (now() - connection.openedAt >= options_.pauseLimit) close(connection, Ending::dropped);
        }
        return;
    }
    connection.stage = RelayedConnection::Stage::relaying;
    if (const auto* data = std::get_if<NewFlowVerdict::FilterData>(&verdict.action)) {
        connection.outbound.window.start(data->filterOutbound ? data->peekOutboundBytes : 0);
        connection.inbound.window.start(data->filterInbound ? data->peekInboundBytes : 0);
    }
    if (UpstreamWait::over(connection, now(), options_.firstBytesWait)) {
        connectUpstream(connection);
    }
    progress(connection);
}

void LiveRedirectHost::connectUpstream(RelayedConnection& connection) {
    if (connection.closed || connection.upstreamState != RelayedConnection::Upstream::none) return;
    const std::optional<SocketAddress> address = SocketAddress::of(connection.remote);
    if (!address) {
        close(connection, Ending::failed);
        return;
    }
    connection.upstream =
        FileDescriptor(::socket(address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection.upstream) {
        if (outOfDescriptors(errno)) {
            pauseAccepting("the process is out of descriptors");
        } else {
            logger_.error("no socket for a connection: %{public}s", std::strerror(errno));
        }
        close(connection, Ending::failed);
        return;
    }
    // The mark lets the host's own connection past the redirect; without it, it would come back.
    if (options_.bypassMark != 0 && ::setsockopt(connection.upstream.get(), SOL_SOCKET, SO_MARK,
                                                 &options_.bypassMark, sizeof options_.bypassMark) != 0) {
        logger_.error("a connection cannot be marked: %{public}s", std::strerror(errno));
        close(connection, Ending::failed);
        return;
    }
    if (!watch(loops_[connection.loop]->epoll.get(), connection.upstream.get(),
               EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, connectionTag(connection.number, true))) {
        close(connection, Ending::failed);
        return;
    }
    connection.connectStartedAt = now();
    if (::connect(connection.upstream.get(), address->address(), address->length) == 0) {
        upstreamConnected(connection);
    } else if (errno == EINPROGRESS) {
        connection.upstreamState = RelayedConnection::Upstream::connecting;
    } else {
        upstreamFailed(connection, errno);
    }
}

void LiveRedirectHost::upstreamEvent(RelayedConnection& connection, uint32_t events) {
    if (connection.closed) return;
    if (connection.upstreamState == RelayedConnection::Upstream::connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            upstreamFailed(connection, error);
            return;
        }
        if (!(events & EPOLLOUT)) return;
        upstreamConnected(connection);
    }
    if (connection.upstreamState == RelayedConnection::Upstream::failed) return;
    progress(connection);
}

void LiveRedirectHost::progress(RelayedConnection& connection) {
    if (connection.closed || connection.stage != RelayedConnection::Stage::relaying) return;
    if (!progressDirection(connection, true)) return;
    if (UpstreamWait::over(connection, now(), options_.firstBytesWait)) {
        connectUpstream(connection);
        if (connection.closed) return;
    }
    if (!progressDirection(connection, false)) return;
    if (connection.outbound.shutDown() && connection.inbound.shutDown()) {
        close(connection, Ending::finished);
        return;
    }
    keepAppSideTracked(connection);
}

bool LiveRedirectHost::progressDirection(RelayedConnection& connection, bool outbound) {
    RelayDirection& direction = outbound ? connection.outbound : connection.inbound;
    const bool connected = connection.upstreamState == RelayedConnection::Upstream::connected;
    const int source = outbound ? connection.client.get() : (connected ? connection.upstream.get() : -1);
    const int sink = outbound ? (connected ? connection.upstream.get() : -1) : connection.client.get();
    if (source < 0) return true;
    for (;;) {
        bool moved = false;
        if (direction.window.filtering() || direction.heldCount() > 0) {
            if (direction.window.filtering()) {
                const bool answers = !outbound && connection.carriesAnswers;
                if (direction.heldCount() >= options_.heldBytesPerDirection) {
                    // DNS answers never pass unseen: their reading waits until the app took what passed.
                    if (!answers) {
                        logger_.info("the filter looks at more bytes than are held: the rest passes unseen");
                        direction.window.stop();
                    }
                } else {
                    const uint64_t until =
                        answers ? DNSMessageWindow::readLimit(direction) : direction.window.readLimit();
                    const RelayDirection::Step step = direction.read(source, until);
                    if (step == RelayDirection::Step::failed) {
                        close(connection, Ending::failed);
                        return false;
                    }
                    moved = step == RelayDirection::Step::moved;
                }
            }
            if (!show(connection, outbound)) return false;
            if (direction.ended() && direction.window.filtering()) {
                if (outbound) {
                    outboundEnded(connection);
                    if (connection.closed) return false;
                } else {
                    direction.window.stop();
                }
            }
            if (sink >= 0) {
                const RelayDirection::Step step = direction.writeHeld(sink);
                if (step == RelayDirection::Step::failed) {
                    close(connection, Ending::failed);
                    return false;
                }
                moved = moved || step == RelayDirection::Step::moved;
            }
            if (!direction.window.filtering() && direction.heldCount() == 0) moved = true;  // on to splicing
        } else if (sink >= 0) {
            const RelayDirection::Step step = direction.splice(source, sink);
            if (step == RelayDirection::Step::failed) {
                close(connection, Ending::failed);
                return false;
            }
            moved = step == RelayDirection::Step::moved;
            // The filter let the app's bytes pass unseen but waits to hear that they ended.
            if (outbound && direction.ended() && direction.window.hearsEnd()) {
                outboundEnded(connection);
                if (connection.closed) return false;
            }
        }
        if (sink >= 0) direction.shutDownWhenDrained(sink);
        if (!moved) return true;
        if (!direction.window.filtering() && direction.heldCount() == 0 && sink < 0) return true;
    }
}

bool LiveRedirectHost::show(RelayedConnection& connection, bool outbound) {
    RelayDirection& direction = outbound ? connection.outbound : connection.inbound;
    while (direction.window.filtering()) {
        const std::optional<PeekWindow::Span> span = !outbound && connection.carriesAnswers
                                                         ? DNSMessageWindow::due(direction)
                                                         : direction.window.due(direction.received());
        if (!span) break;
        const std::span<const uint8_t> bytes = direction.held(span->begin, span->end);
        const auto offset = static_cast<int64_t>(span->begin);
        const DataVerdict verdict = outbound ? provider_->handleOutboundData(connection.flow, offset, bytes)
                                             : provider_->handleInboundData(connection.flow, offset, bytes);
        direction.window.markShown(span->end);
        applyDataVerdict(connection, outbound, verdict);
        if (connection.closed) return false;
    }
    return true;
}

void LiveRedirectHost::applyDataVerdict(RelayedConnection& connection, bool outbound,
                                        const DataVerdict& verdict) {
    connection.reporting.follow(verdict, now());
    if (std::holds_alternative<DataVerdict::Allow>(verdict.action)) {
        connection.outbound.window.stop();
        connection.inbound.window.stop();
    } else if (std::holds_alternative<DataVerdict::Drop>(verdict.action)) {
        close(connection, Ending::dropped);
    } else {
        // A stream is shown whole: the datagrams a verdict selects mean nothing to it.
        (outbound ? connection.outbound : connection.inbound)
            .window.passAndPeek(std::get<DataVerdict::PassPeek>(verdict.action));
    }
}

}  // namespace tovrin
