/*
 * Decides whether a user belongs to the configured administrators' group. It looks up the user by
 * id and the group by name through the reentrant NSS calls, then searches the user's whole group
 * list for the group's id. Any lookup that fails or finds nothing yields none rather than false,
 * so a caller can tell "not a member" from "unknown".
 */
#include "TovrinPlatform/identity/LinuxAccountServices.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tovrin {

namespace {

// Runs a reentrant NSS lookup, growing its buffer while it reports ERANGE.
template <class Entry, class Lookup>
bool lookUp(Entry& entry, std::vector<char>& buffer, Lookup&& lookup) {
    // Starts at 4096 bytes and doubles on ERANGE until 16 MiB (1 << 24); past that, the ERANGE
    // counts as a failure.
    buffer.resize(4096);
    while (true) {
        Entry* result = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A missing entry comes back as error 0 with a null result, and is a failure too.
        return error == 0 && result != nullptr;
    }
}

}  // namespace

std::optional<bool> LinuxAccountServices::isAdministratorsGroupMember(uint32_t uid) const {
    passwd user{};
    std::vector<char> userBuffer;
    if (!lookUp(user, userBuffer, [&](passwd* entry, char* buffer, size_t size, passwd** result) {
            return ::getpwuid_r(static_cast<uid_t>(uid), entry, buffer, size, result);
        }))
        return std::nullopt;
    group administrators{};
    std::vector<char> groupBuffer;
    if (!lookUp(administrators, groupBuffer, [&](group* entry, char* buffer, size_t size, group** result) {
            return ::getgrnam_r(administratorsGroup_.c_str(), entry, buffer, size, result);
        }))
        return std::nullopt;

    // Every group of the user, its primary group first; getgrouplist asks for more room by
    // returning -1 with the count it needs.
    std::vector<gid_t> groups(32);
    while (true) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        // A -1 that asks for no more room than was given would loop forever, so it fails, as does
        // a list that would pass 65536 groups.
        if (count <= static_cast<int>(groups.size()) || groups.size() >= 65536) return std::nullopt;
        groups.resize(static_cast<size_t>(count));
    }
    // The primary group is in the list too, since pw_gid was passed, so a user whose primary group
    // is the administrators' counts as a member.
    return std::find(groups.begin(), groups.end(), administrators.gr_gid) != groups.end();
}

}  // namespace tovrin
