#include "TovrinPlatform/live/StaleConnectionEntries.h"

// The library's headers use these types without including the system headers that declare them.
#include <netinet/in.h>
#include <sys/socket.h>

#include <libnetfilter_conntrack/libnetfilter_conntrack.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tovrin {

namespace {

struct HandleClose {
    void operator()(nfct_handle* handle) const { nfct_close(handle); }
};
using Handle = std::unique_ptr<nfct_handle, HandleClose>;

struct Sweep {
    nfct_handle* remover = nullptr;
    size_t removed = 0;
    int failure = 0;  // the first errno a removal gave, other than a vanished entry
};

// Called for each entry of the dump; the entry is removed through the second handle, since a
// handle cannot be asked anything while it dumps. Nothing is kept, whatever the table's size.
int removeUntranslated(enum nf_conntrack_msg_type, nf_conntrack* entry, void* data) {
    auto& sweep = *static_cast<Sweep*>(data);
    if (nfct_get_attr_u8(entry, ATTR_L4PROTO) != IPPROTO_TCP) return NFCT_CB_CONTINUE;
    if (nfct_get_attr_u32(entry, ATTR_STATUS) & (IPS_SRC_NAT | IPS_DST_NAT)) return NFCT_CB_CONTINUE;
    if (nfct_query(sweep.remover, NFCT_Q_DESTROY, entry) == 0) {
        ++sweep.removed;
    } else if (errno != ENOENT && sweep.failure == 0) {
        sweep.failure = errno;
    }
    return NFCT_CB_CONTINUE;
}

std::string reason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

StaleConnectionEntries::Cleared StaleConnectionEntries::clear() {
    Cleared cleared;
    const Handle dumper(nfct_open(CONNTRACK, 0));
    const Handle remover(nfct_open(CONNTRACK, 0));
    if (!dumper || !remover) {
        cleared.failure = reason("ctnetlink cannot be opened", errno);
        return cleared;
    }
    Sweep sweep{remover.get()};
    nfct_callback_register(dumper.get(), NFCT_T_ALL, removeUntranslated, &sweep);
    for (uint32_t family : {uint32_t{AF_INET}, uint32_t{AF_INET6}}) {
        if (nfct_query(dumper.get(), NFCT_Q_DUMP, &family) != 0 && !cleared.failure)
            cleared.failure = reason("the entries cannot be listed", errno);
    }
    cleared.removed = sweep.removed;
    if (sweep.failure != 0 && !cleared.failure)
        cleared.failure = reason("an entry cannot be removed", sweep.failure);
    return cleared;
}

}  // namespace tovrin
