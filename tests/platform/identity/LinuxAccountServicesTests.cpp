/*
 * Compares LinuxAccountServices' answer to whether an account is in the administrators group with
 * what `id -G` reports. It pairs accounts and groups taken from this machine's group and password
 * databases. Lookups of an account or group that cannot be found must give no answer rather than
 * false. The group name is sudo unless the bundle settings give TovrinAdministratorsGroup.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TovrinPlatform/identity/LinuxAccountServices.h"
#include "TovrinPlatform/system/LinuxFileSystem.h"
#include "tests/support/Commands.h"

namespace tovrin {
namespace {

// Whether `id` counts the user in the group: the system's own tool as the reference.
bool memberByIdTool(const std::string& user, gid_t group) {
    // `id -G` prints every group id of the user, the primary one included, separated by spaces;
    // reading stops at the end of the output.
    std::istringstream groups(test::runCommand("id -G " + test::shellQuoted(user)).output);
    for (gid_t id; groups >> id;) {
        if (id == group) return true;
    }
    return false;
}

// Accounts and groups of this machine's databases, in every pairing, with supplementary members.
TEST(LinuxAccountServicesTests, MembershipAgreesWithTheIdToolForEveryAccountAndGroup) {
    if (!test::hasTool("id")) GTEST_SKIP() << "id is missing";
    // The groups, and the accounts: the first few, root, and every supplementary member of a group.
    std::vector<std::pair<std::string, gid_t>> groups;
    std::set<std::string> members;
    ::setgrent();
    while (group* entry = ::getgrent()) {
        // The first 12 groups are kept, plus every group with at least one supplementary member,
        // so membership through gr_mem is tested without pairing every group.
        if (groups.size() < 12 || entry->gr_mem[0] != nullptr) groups.emplace_back(entry->gr_name, entry->gr_gid);
        // Every supplementary member's name is gathered, so those accounts are paired below.
        for (char** member = entry->gr_mem; *member; ++member) members.insert(*member);
    }
    ::endgrent();
    std::vector<std::pair<std::string, uid_t>> users;
    ::setpwent();
    while (passwd* user = ::getpwent()) {
        // The first 8 accounts are kept, plus root, plus every account that is some group's
        // supplementary member.
        if (users.size() < 8 || user->pw_uid == 0 || members.contains(user->pw_name))
            users.emplace_back(user->pw_name, user->pw_uid);
    }
    ::endpwent();
    // Without accounts or groups the loop would pass without checking anything.
    ASSERT_FALSE(users.empty());
    ASSERT_FALSE(groups.empty());

    for (const auto& [groupName, gid] : groups) {
        // Each group in turn is treated as the administrators group.
        const LinuxAccountServices accounts(groupName);
        for (const auto& [userName, uid] : users) {
            EXPECT_EQ(accounts.isAdministratorsGroupMember(uid), memberByIdTool(userName, gid))
                << userName << " in " << groupName;
        }
    }
}

TEST(LinuxAccountServicesTests, AnAccountOrGroupThatCannotBeLookedUpGivesNoAnswer) {
    // An existing group with an account id the test expects to have no entry.
    EXPECT_EQ(LinuxAccountServices("sudo").isAdministratorsGroupMember(3999999999u), std::nullopt);
    // An existing account with a group name that has no entry.
    EXPECT_EQ(LinuxAccountServices("no-such-group-here").isAdministratorsGroupMember(0), std::nullopt);
}

TEST(LinuxAccountServicesTests, TheGroupIsNamedByTheBundleSettings) {
    EXPECT_EQ(LinuxAccountServices().administratorsGroup(), "sudo");
    // Settings without the key fall back to sudo, the same as the default constructor.
    EXPECT_EQ(LinuxAccountServices(BundleSettings(nlohmann::json::object())).administratorsGroup(), "sudo");
    EXPECT_EQ(LinuxAccountServices(BundleSettings(nlohmann::json{{"TovrinAdministratorsGroup", "wheel"}})).administratorsGroup(),
              "wheel");
    LinuxFileSystem files;
    // The Info.json shipped beside the filter, found relative to the test data folder.
    const auto installed =
        BundleSettings::load(files, std::filesystem::path(TOVRIN_TEST_DATA_DIR) / "../../TovrinFilter/Info.json");
    // The shipped settings must leave the group at sudo.
    EXPECT_EQ(LinuxAccountServices(installed).administratorsGroup(), "sudo");
}

}  // namespace
}  // namespace tovrin
