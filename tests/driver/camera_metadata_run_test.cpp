// SPDX-License-Identifier: Apache-2.0
// Camera metadata (EXIF) carried into each image's own output with STACKALIGN_METADATA=exif:
// the camera, lens, exposure and focus distance, the orientation normal and the output's pixel
// dimensions, whether the images are kept or read again; a block that cannot be carried soundly
// left out with a warning and status 0; none without the setting. A colour profile and EXIF
// data travel together.
#include "colour_profiles.h"
#include "exif_blocks.h"
#include "in_process_run.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace stackalign {
namespace {

namespace fs = std::filesystem;
using testsupport::embedTestExif;
using testsupport::ExifFacts;
using testsupport::exifFacts;
using testsupport::ExifFault;
using testsupport::messageLines;
using testsupport::shippedProfile;
using testsupport::TempDir;

// The output paths below are built as "a000" plus the index, so this count must stay at 10 or less
// for the names to keep four digits.
constexpr int kImages = 3;
// The sides differ, so an output left lying on its side would be 240x320 and fail the size checks.
const cv::Size kUprightSize{320, 240};

// inputs and files run in step: files[k] is the path expected for the output of inputs[k]. The
// paths are filled in whatever the run's status, so a test has to check status or the opened file
// before it relies on one.
struct Outputs {
    int status = -1;
    std::string err;
    std::vector<std::string> inputs;
    std::vector<fs::path> files;
};

// Shifted views, stored turned with the test camera's metadata, aligned in process.
Outputs alignWithExif(const fs::path& dir, const std::string& extension, ExifFault fault, bool carry,
                      std::size_t budget = 0) {
    Outputs outputs;
    // The views must be on disk before the next line, which embeds the EXIF block in each file by
    // name, with the fault asked for.
    outputs.inputs = testsupport::writeShiftedViews(dir, kImages, kUprightSize, extension);
    for (const std::string& name : outputs.inputs) embedTestExif(dir / name, fault);
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), outputs.inputs.begin(), outputs.inputs.end());
    RunOptions options;
    options.memoryBudget = budget;
    // A fixed seed for every run lets a test compare the pixels of two separate runs and demand a
    // difference of exactly 0.
    options.samplingSeed = 12345;
    // Set only when asked, so that a run with carry false exercises the option's default.
    if (carry) options.exifMetadata = true;
    const auto run = testsupport::runInProcess(arguments, dir, options);
    outputs.status = run.status;
    outputs.err = run.err;
    for (int k = 0; k < kImages; ++k) outputs.files.push_back(dir / ("a000" + std::to_string(k) + ".tif"));
    return outputs;
}

// The text has to equal the tool's message word for word, since the tests compare whole lines. all
// picks the ending: true for a block dropped entirely, false for one that loses only a part.
std::string leftOutWarning(const std::string& input, const std::string& why, bool all) {
    return "stackalign: warning: '" + input + "' has EXIF data that its output cannot carry (" + why +
           "); it is aligned, and its output is written without " + (all ? "any EXIF data" : "that part");
}

// opened is checked as well, so that an output that is missing or unreadable is not taken for one
// written without metadata. what names the case in each failure message.
void expectNoMetadata(const ExifFacts& facts, const std::string& what) {
    EXPECT_TRUE(facts.opened) << what;
    EXPECT_FALSE(facts.hasExif) << what;
    EXPECT_FALSE(facts.hasOrientation) << what;
    EXPECT_EQ(facts.make, "") << what;
    EXPECT_EQ(facts.model, "") << what;
}

TEST(CameraMetadata, EveryOutputCarriesItsInputsExifUprightAndAtItsOwnSize) {
    // The list holds plain character pointers; making each one a std::string is what lets + join
    // it to the messages below.
    for (const std::string extension : {".jpg", ".png", ".tif"}) {
        TempDir plainDir;
        const Outputs plain = alignWithExif(plainDir.path(), extension, ExifFault::None, false);
        // Fatal, because this run's outputs are the reference for both budgets that follow.
        ASSERT_EQ(plain.status, 0) << plain.err;
        // The whole of the error stream is compared, so one extra line, such as a warning about
        // EXIF data left behind, fails the test.
        EXPECT_EQ(plain.err, "Done\nDone\nDone\nDone\n") << extension;
        // Both values are spelled as std::size_t so that the list has one element type. The same
        // expectations hold for 0 and 1, which shows that the metadata does not depend on how the
        // images are held in memory.
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1}}) {
            TempDir dir;
            const Outputs carried = alignWithExif(dir.path(), extension, ExifFault::None, true, budget);
            const std::string what = extension + (budget ? ", images read again for the warp" : ", images kept");
            EXPECT_EQ(carried.status, 0) << what << "\n" << carried.err;
            // The maker note is always left out, without a word about every frame.
            EXPECT_EQ(messageLines(carried.err), std::vector<std::string>{}) << what;
            for (int k = 0; k < kImages; ++k) {
                const std::string output = what + ", output " + std::to_string(k);
                const ExifFacts facts = exifFacts(carried.files[k]);
                ASSERT_TRUE(facts.hasExif) << output;
                EXPECT_EQ(facts.make, testsupport::kTestMake) << output;
                EXPECT_EQ(facts.model, testsupport::kTestModel) << output;
                EXPECT_EQ(facts.lens, testsupport::kTestLens) << output;
                // EXIF stores such values as ratios of integers, so what is read back is a
                // quotient and is compared within a tolerance.
                EXPECT_NEAR(facts.exposure, testsupport::kTestExposure, 1e-7) << output;
                EXPECT_NEAR(facts.focusDistance, testsupport::kTestFocusDistance, 1e-6) << output;
                EXPECT_TRUE(facts.hasOrientation) << output;
                // 1 means that the pixels are already upright. The inputs are stored turned, so an
                // output that kept their tag beside upright pixels would be turned a second time
                // by a viewer.
                EXPECT_EQ(facts.orientation, 1) << output;
                EXPECT_EQ(facts.pixelWidth, static_cast<std::uint32_t>(kUprightSize.width)) << output;
                EXPECT_EQ(facts.pixelHeight, static_cast<std::uint32_t>(kUprightSize.height)) << output;
                EXPECT_FALSE(facts.hasMakerNote) << output;
                // The pixels are those of a run without the setting, upright.
                const cv::Mat pixels = cv::imread(carried.files[k].string(), cv::IMREAD_UNCHANGED);
                const cv::Mat plainPixels = cv::imread(plain.files[k].string(), cv::IMREAD_UNCHANGED);
                // cv::norm throws when the sizes differ, so the size is settled first.
                // IMREAD_UNCHANGED ignores the orientation tag, so this is the size of the stored
                // pixels themselves.
                ASSERT_EQ(pixels.size(), kUprightSize) << output;
                EXPECT_EQ(cv::norm(pixels, plainPixels, cv::NORM_INF), 0) << output;
                expectNoMetadata(exifFacts(plain.files[k]),
                                 extension + ", without the setting, output " + std::to_string(k));
            }
        }
    }
}

// Inputs of one format and depth, each with or without a colour profile and EXIF data.
struct InputKind {
    const char* what;
    const char* extension;
    // Used in three places: writeViews makes 16-bit pixels from it, the run takes it as its depth
    // option, and it decides whether CV_16U or CV_8U is expected of the outputs.
    SampleDepth depth;
};

// Shifted views written as kind says (16-bit TIFFs with levels between the 8-bit ones), with
// the profile and the test camera's EXIF data where asked, in dir.
std::vector<std::string> writeViews(const fs::path& dir, const InputKind& kind, const std::string& profile,
                                    bool exif) {
    const std::vector<std::string> names = testsupport::writeShiftedViews(dir, kImages, kUprightSize, kind.extension);
    for (const std::string& name : names) {
        const fs::path path = dir / name;
        if (kind.depth == SampleDepth::Sixteen) {
            cv::Mat deep;
            // 257 is 65535 / 255, so the 8-bit range fills the 16-bit one: 255 becomes 65535 and
            // 128 becomes 32896.
            cv::imread(path.string()).convertTo(deep, CV_16U, 257.0);
            // Moves the levels off the multiples of 257: in row 5, 32896 becomes 32901, which no
            // 8-bit level scales to. Sums above 65535 saturate. Scalar::all reaches all channels,
            // where a Scalar made from one number would change only the first.
            for (int y = 0; y < deep.rows; ++y) deep.row(y) += cv::Scalar::all(y);
            // This replaces the 8-bit file of the same name. When EXIF data is wanted too, the
            // profile is held back here and goes in with it below.
            testsupport::writeTiffWithProfile(path, deep, exif ? "" : profile);
        } else if (!exif && !profile.empty()) {
            testsupport::embedProfile(path, profile);
        }
        // Comes last because it works on the finished file, and it takes the profile so that both
        // are embedded in one step.
        if (exif) embedTestExif(path, ExifFault::None, profile);
    }
    return names;
}

// Every combination of a profile and EXIF data, in every format that carries both, at 8 and 16
// bits, each output read back for both; with both, also cropped into an output folder.
TEST(CameraMetadata, AProfileAndExifDataAreCarriedAloneAndTogether) {
    const InputKind kinds[] = {
        {"JPEG", ".jpg", SampleDepth::Eight},
        {"PNG", ".png", SampleDepth::Eight},
        {"8-bit TIFF", ".tif", SampleDepth::Eight},
        {"16-bit TIFF", ".tif", SampleDepth::Sixteen},
    };
    const std::string adobe = shippedProfile("AdobeRGB1998");
    const struct {
        const char* what;
        bool profile, exif;
    } carriers[] = {{"neither", false, false}, {"a profile", true, false}, {"EXIF", false, true}, {"both", true, true}};
    for (const InputKind& kind : kinds) {
        for (const auto& carrier : carriers) {
            for (const bool cropIntoFolder : {false, true}) {
                // Only "both" is also run cropped, which makes 5 runs for each kind and 20 in all.
                if (cropIntoFolder && !(carrier.profile && carrier.exif)) continue;
                const std::string what = std::string(kind.what) + " with " + carrier.what +
                                         (cropIntoFolder ? ", cropped into an output folder" : "");
                TempDir dir;
                const std::string profile = carrier.profile ? adobe : "";
                std::vector<std::string> arguments{"stackalign"};
                for (const std::string& name : writeViews(dir.path(), kind, profile, carrier.exif))
                    arguments.push_back(name);
                RunOptions options;
                options.samplingSeed = 12345;
                // On for every carrier, so the images without EXIF data also show that the setting
                // adds none and gives no warning.
                options.exifMetadata = true;
                options.depth = kind.depth;
                options.cropToCommonArea = cropIntoFolder;
                if (cropIntoFolder) {
                    fs::create_directory(dir / "work");
                    options.outputDirectory = "work";
                }
                const auto run = testsupport::runInProcess(arguments, dir.path(), options);
                EXPECT_EQ(run.status, 0) << what << "\n" << run.err;
                EXPECT_EQ(messageLines(run.err), std::vector<std::string>{}) << what;
                for (int k = 0; k < kImages; ++k) {
                    const std::string output = what + ", output " + std::to_string(k);
                    const fs::path file = dir / (cropIntoFolder ? "work" : "") / ("a000" + std::to_string(k) + ".tif");
                    const cv::Mat pixels = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
                    // imread returns an empty image when it fails. Its width of 0 would pass the
                    // "narrower than the input" check below, so this has to stop the test first.
                    ASSERT_FALSE(pixels.empty()) << output;
                    EXPECT_EQ(pixels.depth(), kind.depth == SampleDepth::Sixteen ? CV_16U : CV_8U) << output;
                    if (cropIntoFolder) {
                        // The views are shifted against each other, so the area they share is
                        // narrower than one view; the exact width is not pinned.
                        EXPECT_LT(pixels.cols, kUprightSize.width) << output;
                    } else {
                        EXPECT_EQ(pixels.size(), kUprightSize) << output;
                    }
                    // Compared inside EXPECT_TRUE so that a failure does not print two binary
                    // profiles.
                    EXPECT_TRUE(testsupport::tiffFacts(file).profile == profile) << output;
                    const ExifFacts facts = exifFacts(file);
                    ASSERT_TRUE(facts.opened) << output;
                    EXPECT_EQ(facts.hasExif, carrier.exif) << output;
                    EXPECT_EQ(facts.make, carrier.exif ? testsupport::kTestMake : "") << output;
                    EXPECT_EQ(facts.lens, carrier.exif ? testsupport::kTestLens : "") << output;
                    if (!carrier.exif) continue;
                    EXPECT_EQ(facts.orientation, 1) << output;
                    // Taken from the output's own pixels and not from kUprightSize, so the check
                    // holds for cropped outputs too.
                    EXPECT_EQ(facts.pixelWidth, static_cast<std::uint32_t>(pixels.cols)) << output;
                    EXPECT_EQ(facts.pixelHeight, static_cast<std::uint32_t>(pixels.rows)) << output;
                }
            }
        }
    }
}

TEST(CameraMetadata, AMalformedBlockIsLeftOutWithAWarningAndStatusZero) {
    const struct {
        ExifFault fault;
        const char* why;
    } table[] = {
        {ExifFault::OffsetOutside, "an offset points outside the block"},
        {ExifFault::Loop, "its directories form a loop"},
        {ExifFault::HugeCount, "a tag counts more values than the block holds"},
    };
    for (const auto& row : table) {
        for (const std::string extension : {".jpg", ".png"}) {
            TempDir dir;
            const Outputs run = alignWithExif(dir.path(), extension, row.fault, true);
            const std::string what = extension + ": " + row.why;
            EXPECT_EQ(run.status, 0) << what << "\n" << run.err;
            std::vector<std::string> warnings;
            // One warning for each image, in input order; the vectors are compared whole, so a
            // repeated, missing or reordered line fails.
            for (const std::string& input : run.inputs) warnings.push_back(leftOutWarning(input, row.why, true));
            EXPECT_EQ(messageLines(run.err), warnings) << what;
            // The images are still aligned and written: expectNoMetadata also requires that each
            // output opens.
            for (int k = 0; k < kImages; ++k) expectNoMetadata(exifFacts(run.files[k]), what);
        }
    }
}

// Through the environment, as callers give it; anything but "exif" is a usage error.
TEST(CameraMetadata, TheSettingIsReadFromTheEnvironment) {
    // The single quotes keep the trailing space of "exif " in the exported value, so a value given
    // here must not contain a single quote itself. exec replaces the shell with the tool, so the
    // status is the tool's own.
    const auto runWith = [](const char* value, const fs::path& dir) {
        const auto names = testsupport::writeShiftedViews(dir, kImages, kUprightSize, ".jpg");
        for (const std::string& name : names) embedTestExif(dir / name);
        std::string script = "export STACKALIGN_METADATA='";
        script += value;
        script += "'; exec \"$@\"";
        return testsupport::runToolInShell(script, names, dir);
    };
    {
        TempDir dir;
        const auto run = runWith("exif", dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(exifFacts(dir / "a0001.tif").make, testsupport::kTestMake);
    }
    // The match is exact: capitals and a trailing space are refused, and the message quotes the
    // value as given, ending in not 'exif ' for the third.
    for (const char* value : {"", "EXIF", "exif ", "xmp", "none"}) {
        TempDir dir;
        const auto run = runWith(value, dir.path());
        EXPECT_EQ(run.status, 2) << value;
        EXPECT_EQ(testsupport::linesOf(run.err),
                  std::vector<std::string>{"stackalign: error: STACKALIGN_METADATA must be exif, not '" +
                                           std::string(value) + "'"})
            << value;
        // The setting has to be refused before the first output is written.
        EXPECT_FALSE(fs::exists(dir / "a0000.tif")) << value;
    }
}

}  // namespace
}  // namespace stackalign
