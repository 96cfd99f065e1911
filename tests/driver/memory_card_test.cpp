// SPDX-License-Identifier: Apache-2.0
// Outputs on a filesystem that shows every entry with one owner and mode whatever it was made
// with, as a FAT or exFAT memory card does (and shares that squash owners): a small image of one,
// made and mounted by the test (it needs root and a loop device, and is skipped otherwise, saying
// why). The outputs are those of a run elsewhere, and nothing of the run is left on the card.
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::fileNames;
using testsupport::messageLines;
using testsupport::readBytes;
using testsupport::runProgram;
using testsupport::runToolInShell;
using testsupport::TempDir;
using testsupport::ToolRun;
using testsupport::writeShiftedViews;

constexpr std::uintmax_t kCardBytes = 32 << 20;
const std::vector<std::string> kOutputs{"a0000.tif", "a0001.tif", "a0002.tif"};

// How a card image can be made and mounted here: the kernel's FAT, or exFAT by the kernel or
// through FUSE.
struct CardKind {
    const char* makeFilesystem;
    const char* mountType;
};
const std::vector<CardKind> kCardKinds{{"mkfs.vfat", "vfat"}, {"mkfs.exfat", "exfat"}, {"mkfs.exfat", "exfat-fuse"}};

// A card image mounted on a fresh directory, by the first kind that mounts here, for as long as
// the object lives; whyNot says why none did.
class Card {
public:
    explicit Card(const std::string& options) {
        if (::geteuid() != 0) {
            whyNot_ = "needs root to mount a card image";
            return;
        }
        const std::string image = (place_ / "card.img").string();
        for (const CardKind& kind : kCardKinds) {
            fs::remove(image);
            writeEmpty(image);
            if (runProgram({kind.makeFilesystem, image}, place_.path()).status != 0) {
                whyNot_ += std::string(whyNot_.empty() ? "" : "; ") + kind.makeFilesystem + " failed or is missing";
                continue;
            }
            const ToolRun mount =
                runProgram({"mount", "-t", kind.mountType, "-o", "loop," + options, image, mountPoint_.path()}, place_.path());
            if (mount.status == 0) {
                mounted_ = true;
                return;
            }
            whyNot_ += std::string(whyNot_.empty() ? "" : "; ") + "cannot mount " + kind.mountType + ": " + mount.err;
        }
    }
    ~Card() {
        if (mounted_ && runProgram({"umount", mountPoint_.path()}, place_.path()).status != 0)
            runProgram({"umount", "-l", mountPoint_.path()}, place_.path());
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return whyNot_; }
    const fs::path& path() const { return mountPoint_.path(); }

private:
    static void writeEmpty(const std::string& image) {
        testsupport::writeBytes(image, "");
        fs::resize_file(image, kCardBytes);
    }

    TempDir place_;
    TempDir mountPoint_;
    bool mounted_ = false;
    std::string whyNot_;
};

std::map<std::string, std::string> contents(const fs::path& directory, const std::vector<std::string>& names) {
    std::map<std::string, std::string> files;
    for (const std::string& name : names) files[name] = readBytes(directory / name);
    return files;
}

struct CardCase {
    const char* what;
    std::string options;  // of the mount
    bool imagesOnCard;    // else the images are elsewhere and STACKALIGN_OUTPUT names the card
};

void PrintTo(const CardCase& c, std::ostream* os) { *os << c.what; }

class OnACard : public testing::TestWithParam<CardCase> {};

TEST_P(OnACard, OutputsAreWrittenAndNothingIsLeftBehind) {
    const CardCase& c = GetParam();
    const Card card(c.options);
    if (!card.mounted()) GTEST_SKIP() << card.whyNot();
    TempDir images, reference;
    const std::vector<std::string> names = writeShiftedViews(reference.path(), 3);
    writeShiftedViews(c.imagesOnCard ? card.path() : images.path(), 3);
    const ToolRun referenceRun = runToolInShell("exec \"$@\"", names, reference.path());
    ASSERT_EQ(referenceRun.status, 0) << referenceRun.err;

    const ToolRun run = c.imagesOnCard
                            ? runToolInShell("exec \"$@\"", names, card.path())
                            : runToolInShell("export STACKALIGN_OUTPUT='" + card.path().string() + "'; exec \"$@\"", names,
                                             images.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messageLines(run.err), std::vector<std::string>{}) << run.err;
    std::vector<std::string> expected = kOutputs;
    if (c.imagesOnCard) expected.insert(expected.end(), names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fileNames(card.path()), expected) << "the outputs and nothing else of the run";
    EXPECT_TRUE(contents(card.path(), kOutputs) == contents(reference.path(), kOutputs))
        << "the outputs of a run elsewhere, byte for byte";
}

INSTANTIATE_TEST_SUITE_P(
    Mounts, OnACard,
    testing::Values(CardCase{"OutputsOnACardThatShowsEveryEntryOpenToAll", "umask=022", false},
                    CardCase{"OutputsOnACardThatShowsEveryEntryAsAnotherUsers", "uid=65534,gid=65534,umask=077", false},
                    CardCase{"ImagesAndOutputsOnTheCard", "umask=022", true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace stackalign
