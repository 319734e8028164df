#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "TovrinPlatform/control/ControlPeerExecWatch.h"
#include "TovrinPlatform/system/ProcessDirectory.h"

namespace tovrin {

// The process at the other end of a control connection, held from its check to the connection's
// end, so that every request is tied to that process running the program it was checked running,
// never to a process id that may be handed out again or to a process that ran another program
// since.
//
// It is held by its /proc folder, which never describes a newer process given the same id, and by
// the kernel's count of its execs and its end (ControlPeerExecWatch, read from memory without a
// system call). Nothing else would do: an address space held open (its memory file) stays alive
// after its process ran another program while any other process shares it (a child started with
// CLONE_VM, as posix_spawn starts one, that has not run its own program yet), and what the
// kernel shows of a process's current address space (its layout, its contents) the process may set
// itself. So a process that cannot be watched this way (no slot free, or where execs cannot be
// counted at all) is not held.
//
// A process in another user or pid namespace than the filter's is never held: there, the kernel
// lets a process name any process of its namespace in the credentials it sends with its bytes, so
// an unchecked sibling could speak in a checked process's name. A process keeps its pid namespace
// for life; in the filter's own, only a process with the filter's privileges may name another.
class ControlPeerProcess {
  public:
    // The program a process runs: the device and inode of its running image.
    struct Image {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Image&, const Image&) = default;
    };

    // Holds the process `pid`, which `pidfd` names (the pidfd confirms that the folder opened by
    // its id is the same process), watched by `execs`. None when it ended, lives in another user or
    // pid namespace than this process, its image cannot be read, or `execs` has no room for it.
    static std::optional<ControlPeerProcess> hold(pid_t pid, int pidfd, ControlPeerExecWatch& execs);

    // Whether the process still runs the image it ran when it was held: false once it ended or ran
    // another program. Made before every request is handled, after its bytes were read: bytes read
    // while it holds were sent while the process was the one held. A read of the exec count from
    // memory.
    bool runsHeldImage() const { return watch_.unchanged(); }

    // The image the process runs now; none once it ended.
    std::optional<Image> image() const;
    const Image& heldImage() const { return image_; }

    // Its effective user id now; none once it ended.
    std::optional<uint32_t> effectiveUserID() const { return folder_.effectiveUserID(); }

  private:
    ControlPeerProcess(ProcessDirectory folder, ControlPeerExecWatch::Watch watch, Image image)
        : folder_(std::move(folder)), watch_(std::move(watch)), image_(image) {}

    ProcessDirectory folder_;
    ControlPeerExecWatch::Watch watch_;
    Image image_;
};

}  // namespace tovrin
