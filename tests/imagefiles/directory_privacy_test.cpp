// SPDX-License-Identifier: Apache-2.0
// Whether a directory just made for the process's user alone is still it when it is opened, by
// what the filesystem shows of it and of a fresh file made in it: on filesystems that keep owners
// and modes, nothing but a directory of the user's closed to others; on those that show one owner
// and mode for every entry (memory cards, shares that squash owners), what they show of the user's
// own entries.
#include "directory_privacy.h"

#include <gtest/gtest.h>

#include <optional>

namespace stackalign {
namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kOther = 1001;
constexpr uid_t kNobody = 65534;

struct stat entry(mode_t type, uid_t owner, mode_t permissions) {
    struct stat info {};
    info.st_mode = type | permissions;
    info.st_uid = owner;
    return info;
}

struct PrivacyCase {
    const char* what;
    struct stat directory;
    std::optional<struct stat> fresh;  // none: the directory shows as made, no file is needed
    bool accepted;
};

void PrintTo(const PrivacyCase& c, std::ostream* os) { *os << c.what; }

class MadeDirectory : public testing::TestWithParam<PrivacyCase> {};

TEST_P(MadeDirectory, IsTakenForTheOneMadeOnlyWhereTheFilesystemShowsNoOtherWay) {
    const PrivacyCase& c = GetParam();
    const bool asMade = showsAsMadePrivate(c.directory, kUser);
    if (!c.fresh) {
        EXPECT_EQ(asMade, c.accepted);
        return;
    }
    EXPECT_FALSE(asMade) << "needs no fresh file";
    EXPECT_EQ(showsAsMadeOnThisFilesystem(c.directory, *c.fresh, kUser), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Filesystems, MadeDirectory,
    testing::Values(
        PrivacyCase{"OursClosedToOthers", entry(S_IFDIR, kUser, 0700), std::nullopt, true},
        PrivacyCase{"ALinkInItsPlace", entry(S_IFLNK, kUser, 0700), std::nullopt, false},
        // Filesystems that keep owners and modes: the fresh file shows as it was made.
        PrivacyCase{"AnotherUsersDirectory", entry(S_IFDIR, kOther, 0700), entry(S_IFREG, kUser, 0600), false},
        PrivacyCase{"OursOpenToOthers", entry(S_IFDIR, kUser, 0755), entry(S_IFREG, kUser, 0600), false},
        PrivacyCase{"OursOpenToTheGroup", entry(S_IFDIR, kUser, 0770), entry(S_IFREG, kUser, 0600), false},
        // FAT or exFAT mounted by the user: every entry the user's, open to all.
        PrivacyCase{"CardOfTheUser", entry(S_IFDIR, kUser, 0755), entry(S_IFREG, kUser, 0755), true},
        PrivacyCase{"CardOfTheUserOpenToAll", entry(S_IFDIR, kUser, 0777), entry(S_IFREG, kUser, 0666), true},
        PrivacyCase{"CardOfTheUserShowingAnotherOwner", entry(S_IFDIR, kOther, 0755), entry(S_IFREG, kUser, 0755),
                    false},
        // A card mounted for another user, or a share that maps the user to nobody.
        PrivacyCase{"CardOfAnotherUser", entry(S_IFDIR, kOther, 0755), entry(S_IFREG, kOther, 0755), true},
        PrivacyCase{"SquashedOwnerModesKept", entry(S_IFDIR, kNobody, 0700), entry(S_IFREG, kNobody, 0600), true},
        PrivacyCase{"SquashedOwnerDirectoryOpenToOthers", entry(S_IFDIR, kNobody, 0777), entry(S_IFREG, kNobody, 0600),
                    false},
        PrivacyCase{"SquashedOwnerAnotherOwnersDirectory", entry(S_IFDIR, kOther, 0700), entry(S_IFREG, kNobody, 0600),
                    false},
        PrivacyCase{"CardWithALinkInItsPlace", entry(S_IFLNK, kUser, 0755), entry(S_IFREG, kUser, 0755), false},
        PrivacyCase{"FreshEntryNotAFile", entry(S_IFDIR, kUser, 0755), entry(S_IFDIR, kUser, 0755), false}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
