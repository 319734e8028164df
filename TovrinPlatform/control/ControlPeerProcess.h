#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "TovrinPlatform/control/ControlPeerExecWatch.h"
#include "TovrinPlatform/system/FileDescriptor.h"
#include "TovrinPlatform/system/ProcessDirectory.h"

namespace tovrin {

// The process at the other end of a control connection, held from its check to the connection's
// end, so that every request is tied to that process running the program it was checked running,
// never to a process id that may be handed out again or to a process that ran another program
// since.
//
// It is held by its /proc folder, which never describes a newer process given the same id, and
// either by the kernel's count of its execs and its end (ControlPeerExecWatch, read from memory
// without a system call) or, where that count cannot be kept, by its address space (its memory
// file), which the process leaves for good when it runs another program, even the same one again,
// or ends: while the held one lives, the process runs the image it was checked running. Only a
// process that may debug the client (and so could make it say anything) can keep an address space
// alive after its process left it; a client that runs unsigned code keeps no such standing.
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
    // its id is the same process), watched by `execs` when given and it has room, else by its
    // address space. None when it ended, lives in another user or pid namespace than this
    // process, or its image or memory cannot be opened.
    static std::optional<ControlPeerProcess> hold(pid_t pid, int pidfd, ControlPeerExecWatch* execs = nullptr);

    // Whether the process still runs the image it ran when it was held: false once it ended or ran
    // another program. Made before every request is handled, after its bytes were read: bytes read
    // while it holds were sent while the process was the one held. A read of the exec count from
    // memory, or one system call where the process is held by its address space.
    bool runsHeldImage() const;
    // Whether the kernel's exec count watches it (else its address space does).
    bool watchedByExecCount() const { return watch_.has_value(); }

    // The image the process runs now; none once it ended.
    std::optional<Image> image() const;
    const Image& heldImage() const { return image_; }

    // Its effective user id now; none once it ended.
    std::optional<uint32_t> effectiveUserID() const { return folder_.effectiveUserID(); }

  private:
    ControlPeerProcess(ProcessDirectory folder, FileDescriptor memory, std::optional<ControlPeerExecWatch::Watch> watch,
                       Image image)
        : folder_(std::move(folder)), memory_(std::move(memory)), watch_(std::move(watch)), image_(image) {}

    ProcessDirectory folder_;
    FileDescriptor memory_;
    std::optional<ControlPeerExecWatch::Watch> watch_;
    Image image_;
};

}  // namespace tovrin
