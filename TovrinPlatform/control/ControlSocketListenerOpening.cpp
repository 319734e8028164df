// Opening the control socket: its path from the service name, the socket bound with the rights
// every user needs to reach it, and the way peers are confirmed before each request.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "TovrinPlatform/control/ControlPeerExecWatch.h"
#include "TovrinPlatform/control/ControlSocketListener.h"

namespace tovrin {

namespace {

// Bytes a service name may hold: ASCII letters, digits, "." and "-". No "/" is among them, so the
// name always stays one entry inside the folder.
bool isServiceNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

// Refuses an empty name or any byte outside that set, then appends ".sock". The test uses >=
// because sun_path must also hold the terminating NUL: with Linux's 108-byte sun_path, a path of
// 107 bytes fits and one of 108 does not.
std::optional<std::filesystem::path> ControlSocketListener::socketPath(std::string_view serviceName,
                                                                      const std::filesystem::path& folder) {
    if (serviceName.empty() || !std::all_of(serviceName.begin(), serviceName.end(), isServiceNameByte)) {
        return std::nullopt;
    }
    std::filesystem::path path = folder / (std::string(serviceName) + ".sock");
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    return path;
}

std::unique_ptr<ControlSocketListener> ControlSocketListener::open(const std::filesystem::path& path, Parts parts,
                                                                   Limits limits, ExecCounting execCounting) {
    // Logs the path, the step that failed and the errno text, then yields null, so that each step
    // below can simply return its result.
    const auto fail = [&](std::string_view step, int error) -> std::unique_ptr<ControlSocketListener> {
        parts.logger.error("control socket %{public}s could not be opened: %{public}s %{public}s",
                           path.native(), step, std::strerror(error));
        return nullptr;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // This is the same bound as in socketPath. The address was value-initialised, so the bytes
    // after the copied path stay zero and the name ends in a NUL.
    if (path.native().size() >= sizeof address.sun_path) return fail("path", ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.native().size());

    const auto folder = path.parent_path();
    std::error_code error;
    // create_directories returns false both when the folder already exists (error left clear) and
    // when it fails (error set), hence the else-if. The mode is set only on a folder made here,
    // and a failing chmod is not treated as an error.
    if (std::filesystem::create_directories(folder, error)) {
        // Every user connects, so every user must reach the socket in its folder.
        ::chmod(folder.c_str(), 0755);
    } else if (error) {
        return fail("folder", error.value());
    }

    struct stat existing {};
    // lstat rather than stat, so that a symbolic link at the path is judged as itself, not as its
    // target, and is refused as not a socket.
    if (::lstat(path.c_str(), &existing) == 0) {
        // A socket left by an earlier run is replaced; anything else at the path is not ours.
        if (!S_ISSOCK(existing.st_mode)) return fail("path", EEXIST);
        if (::unlink(path.c_str()) != 0) return fail("unlink", errno);
    }

    // Non-blocking, so that accepting in the loop never waits for a client that is not there.
    FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listening) return fail("socket", errno);
    // Every byte a client sends then carries its sender, from the connection's start on.
    const int passCredentials = 1;
    if (::setsockopt(listening.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
        return fail("socket", errno);
    }
    if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail("bind", errno);
    }
    struct stat bound {};
    // The socket file is created by bind with the process's umask applied, so the mode is set
    // afterwards. If chmod, listen or stat fails, errno is kept before unlink can change it, and
    // the file just bound is removed. The stat gives the device and inode that the listener keeps
    // for this socket.
    if (::chmod(path.c_str(), 0666) != 0 || ::listen(listening.get(), SOMAXCONN) != 0 ||
        ::stat(path.c_str(), &bound) != 0) {
        const int failure = errno;
        ::unlink(path.c_str());
        return fail("listen", failure);
    }
    FileDescriptor poll(::epoll_create1(EPOLL_CLOEXEC));
    FileDescriptor wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!poll || !wake) {
        const int failure = errno;
        ::unlink(path.c_str());
        return fail("epoll", failure);
    }
    // This text is the reason logged when counting is not tried. When it is tried, the text is
    // handed to ControlPeerExecWatch::open.
    std::shared_ptr<ControlPeerExecWatch> execWatch;
    std::string unwatched = "the listener was told not to count them";
    if (execCounting == ExecCounting::whereAllowed) execWatch = ControlPeerExecWatch::open(unwatched);
    // A listener without an exec watch still opens. Only an error line marks it, since its clients
    // are refused when they connect.
    if (execWatch) {
        parts.logger.log("control peers are confirmed before each request by the kernel's count of their execs");
    } else {
        parts.logger.error("control clients are all refused, since their execs cannot be counted: %{public}s",
                           unwatched);
    }
    // The constructor is private, so the object is made with new here rather than through
    // std::make_unique.
    return std::unique_ptr<ControlSocketListener>(
        new ControlSocketListener(path, parts, limits, std::move(listening), std::move(poll),
                                  std::move(wake), bound.st_dev, bound.st_ino, std::move(execWatch)));
}

// Default limits, with execs counted where allowed.
std::unique_ptr<ControlSocketListener> ControlSocketListener::open(const std::filesystem::path& path, Parts parts) {
    return open(path, parts, Limits{});
}

}  // namespace tovrin
