// SPDX-License-Identifier: Apache-2.0
// ICC colour profiles carried byte for byte into each image's own output, with the pixels and
// the compression of an output without one, whether the images are kept or read again.
#include "colour_profiles.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::embedProfile;
using testsupport::readBytes;
using testsupport::shippedProfile;
using testsupport::TempDir;
using testsupport::tiffFacts;

// What one aligned run leaves behind: its exit status, its error text and the paths where its
// images are expected. The paths are built from the image count, not found on disk, so an output
// that was not written shows up only when a test opens it.
struct Outputs {
    int status = -1;
    std::string err;
    std::vector<fs::path> files;
};

// Shifted views as inputs in dir with the given profiles, aligned in process.
Outputs alignWithProfiles(const fs::path& dir, const std::string& extension, const std::vector<std::string>& profiles,
                          std::size_t budget) {
    std::vector<std::string> arguments{"stackalign"};
    for (const std::string& name : testsupport::writeShiftedViews(dir, static_cast<int>(profiles.size()), {320, 240},
                                                                   extension))
        arguments.push_back(name);
    // arguments[0] holds the program name, so image k is arguments[k + 1]. An empty profile leaves
    // the file as it was written.
    for (std::size_t k = 0; k < profiles.size(); ++k)
        if (!profiles[k].empty()) embedProfile(dir / arguments[k + 1], profiles[k]);
    RunOptions options;
    options.memoryBudget = budget;
    // A fixed seed keeps the sampling the same in every run; without it, two runs could differ in
    // pixels for reasons unrelated to profiles.
    options.samplingSeed = 12345;
    const auto run = testsupport::runInProcess(arguments, dir, options);
    Outputs outputs{run.status, run.err, {}};
    // The index is appended without padding, so the four-digit form holds for up to ten images: k
    // = 2 gives a0002.tif, but k = 10 would give a00010.tif.
    for (std::size_t k = 0; k < profiles.size(); ++k) outputs.files.push_back(dir / ("a000" + std::to_string(k) + ".tif"));
    return outputs;
}

TEST(ColourProfile, EveryOutputCarriesItsOwnInputsProfile) {
    // The image without a profile must stay last, since the whole-file comparison at the end of
    // the loop uses files.back().
    const std::vector<std::string> profiles{shippedProfile("AdobeRGB1998"), shippedProfile("ProPhotoRGB"), ""};
    const std::vector<std::string> none(profiles.size());
    for (const std::string extension : {".jpg", ".png", ".tif"}) {
        TempDir plainDir;
        const Outputs plain = alignWithProfiles(plainDir.path(), extension, none, 0);
        ASSERT_EQ(plain.status, 0) << plain.err;
        // Both budgets are compared with the one plain run made at budget 0, so images read again
        // must also give the same pixels as images kept.
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1}}) {
            TempDir profiledDir;
            const Outputs profiled = alignWithProfiles(profiledDir.path(), extension, profiles, budget);
            const std::string what = extension + (budget ? ", images read again for the warp" : ", images kept");
            EXPECT_EQ(profiled.status, 0) << what;
            EXPECT_EQ(profiled.err, "Done\nDone\nDone\nDone\n") << what;
            for (std::size_t k = 0; k < profiles.size(); ++k) {
                const auto facts = tiffFacts(profiled.files[k]);
                ASSERT_TRUE(facts.opened) << what << " output " << k;
                EXPECT_TRUE(facts.profile == profiles[k]) << what << " output " << k;
                EXPECT_EQ(facts.compression, tiffFacts(plain.files[k]).compression) << what << " output " << k;
                const cv::Mat pixels = cv::imread(profiled.files[k].string(), cv::IMREAD_UNCHANGED);
                const cv::Mat plainPixels = cv::imread(plain.files[k].string(), cv::IMREAD_UNCHANGED);
                // This has to stop the test before cv::norm, which throws on arrays of different
                // types. It also catches an unreadable output, whose empty matrix is not CV_8UC3.
                ASSERT_EQ(pixels.type(), CV_8UC3) << what << " output " << k;
                EXPECT_EQ(cv::norm(pixels, plainPixels, cv::NORM_INF), 0) << what << " output " << k;
            }
            // With no profile to carry, the last output must match the plain one in the whole
            // file, not just in pixels.
            EXPECT_TRUE(readBytes(profiled.files.back()) == readBytes(plain.files.back())) << what;
        }
    }
}

}  // namespace
}  // namespace stackalign
