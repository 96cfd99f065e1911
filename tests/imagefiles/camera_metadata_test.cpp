// SPDX-License-Identifier: Apache-2.0
// EXIF blocks parsed as hostile input: the same carried tags from either byte order, the maker
// note left out alone, and every block whose counts, offsets or sizes do not fit, or whose
// directories loop, left out whole, without reading or allocating beyond the block. The block
// is counted in the memory budget with its image.
#include "camera_metadata.h"
#include "exif_blocks.h"
#include "stack_files.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <functional>
#include <random>

namespace stackalign {
namespace {

using testsupport::ExifFault;
using testsupport::testExifBlock;

const cv::Size kStored{240, 320};

void putLittle(std::string& block, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) block[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string littleEndian(std::uint32_t value, int bytes) {
    std::string out(bytes, '\0');
    putLittle(out, 0, value, bytes);
    return out;
}

// Header, directory 0 with one EXIF pointer, and an EXIF directory of the given entries (each
// 12 bytes as laid out in the file), followed by tail.
std::string blockWithExifEntries(const std::vector<std::string>& entries, const std::string& tail = {}) {
    std::string block = std::string("II*\0", 4) + littleEndian(8, 4);
    block += littleEndian(1, 2) + littleEndian(0x8769, 2) + littleEndian(4, 2) + littleEndian(1, 4) +
             littleEndian(26, 4) + littleEndian(0, 4);
    block += littleEndian(static_cast<std::uint32_t>(entries.size()), 2);
    for (const std::string& entry : entries) block += entry;
    return block + littleEndian(0, 4) + tail;
}

std::string entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return littleEndian(tag, 2) + littleEndian(type, 2) + littleEndian(count, 4) + littleEndian(value, 4);
}

TEST(CameraMetadataParsing, EitherByteOrderGivesTheSameTagsAndTheMakerNoteIsLeftOutSilently) {
    const CameraMetadata little = parseCameraMetadata(testExifBlock(kStored, false));
    const CameraMetadata big = parseCameraMetadata(testExifBlock(kStored, true));
    ASSERT_FALSE(little.block.empty());
    EXPECT_TRUE(little.block == big.block);
    for (const CameraMetadata* metadata : {&little, &big}) {
        EXPECT_EQ(metadata->leftOut, "");
        EXPECT_FALSE(metadata->allLeftOut);
        EXPECT_EQ(metadata->block.find("TESTCAM"), std::string::npos);
        EXPECT_NE(metadata->block.find(testsupport::kTestLens), std::string::npos);
    }
}

// Blocks whose tags would not read back as they stand: a directory of no tags (or left with
// none) is left out, a tag of no value is left out alone, and UNICODE text comes in the carried
// block's byte order. Either byte order gives the same block, with what it carries of the sound
// block's tags.
TEST(CameraMetadataParsing, TagsThatWouldNotReadBackAreLeftOutOrPutInTheCarriedByteOrder) {
    const std::string sound = parseCameraMetadata(testExifBlock(kStored, false)).block;
    const std::string unicodeComment = std::string("UNICODE\0", 8) + littleEndian('F', 2) + littleEndian('o', 2);
    const struct {
        const char* what;
        ExifFault fault;
        std::string leftOut;
        bool asSound;  // the same block as the sound one's
    } table[] = {
        {"a GPS directory of no tags", ExifFault::EmptyGps, "", true},
        {"a GPS directory left with no tag", ExifFault::GpsOfUnknownTag, "1 tag that cannot be copied as it stands", true},
        {"an interoperability directory of no tags", ExifFault::EmptyInteroperability, "", true},
        {"a tag of no value", ExifFault::NullCount, "1 tag that cannot be copied as it stands", true},
        {"UNICODE text", ExifFault::UnicodeText, "", false},
    };
    for (const auto& row : table) {
        const CameraMetadata little = parseCameraMetadata(testExifBlock(kStored, false, row.fault));
        const CameraMetadata big = parseCameraMetadata(testExifBlock(kStored, true, row.fault));
        for (const CameraMetadata* metadata : {&little, &big}) {
            EXPECT_EQ(metadata->leftOut, row.leftOut) << row.what;
            EXPECT_FALSE(metadata->allLeftOut) << row.what;
        }
        EXPECT_TRUE(little.block == big.block) << row.what;
        EXPECT_EQ(little.block == sound, row.asSound) << row.what;
    }
    const std::string unicode = parseCameraMetadata(testExifBlock(kStored, true, ExifFault::UnicodeText)).block;
    EXPECT_NE(unicode.find(unicodeComment), std::string::npos) << "UCS-2 in the little-endian order";
}

TEST(CameraMetadataParsing, HostileBlocksAreLeftOutWhole) {
    std::string outsideDirectory = testExifBlock(kStored, false);
    putLittle(outsideDirectory, 4, 0xFFFFFFF0u, 4);
    // An EXIF directory whose interoperability pointer leads back to itself.
    const std::string selfLoop = blockWithExifEntries({entry(0xA005, 4, 1, 26)});
    // 65535 entries claimed, a few present.
    std::string manyEntries = blockWithExifEntries({entry(0x829A, 5, 1, 0)});
    putLittle(manyEntries, 26, 0xFFFF, 2);
    // A value of 2 MiB that the block does hold.
    const std::uint32_t large = 2u << 20;
    const std::string oversized = blockWithExifEntries({entry(0x9286, 7, large, 44)}, std::string(large, 'x'));
    const struct {
        const char* what;
        std::string block;
        std::string why;
    } table[] = {
        {"a value outside", testExifBlock(kStored, false, ExifFault::OffsetOutside),
         "an offset points outside the block"},
        {"a loop back to directory 0", testExifBlock(kStored, true, ExifFault::Loop), "its directories form a loop"},
        {"a directory pointing to itself", selfLoop, "its directories form a loop"},
        {"a huge count", testExifBlock(kStored, false, ExifFault::HugeCount),
         "a tag counts more values than the block holds"},
        {"directory 0 outside", outsideDirectory, "a directory lies outside the block"},
        {"more entries than the block holds", manyEntries, "a directory runs past the end of the block"},
        {"cut short", testExifBlock(kStored, false).substr(0, 30), "a directory runs past the end of the block"},
        {"more than the largest block", oversized, "it takes more than 1 MiB"},
        {"not a TIFF structure", "JFIF" + testExifBlock(kStored, false), "it does not start as a TIFF structure"},
        {"empty", "", "it does not start as a TIFF structure"},
    };
    for (const auto& row : table) {
        const CameraMetadata metadata = parseCameraMetadata(row.block);
        EXPECT_TRUE(metadata.block.empty()) << row.what;
        EXPECT_TRUE(metadata.allLeftOut) << row.what;
        EXPECT_EQ(metadata.leftOut, row.why) << row.what;
    }
}

// A tag of an unknown type, or one that points into the block where the output has nothing to
// point at, is left out and the rest carried as it is.
TEST(CameraMetadataParsing, TagsThatCannotBeCopiedAreLeftOutAlone) {
    const std::string exposure = littleEndian(1, 4) + littleEndian(60, 4);
    const CameraMetadata plain = parseCameraMetadata(blockWithExifEntries({entry(0x829A, 5, 1, 44)}, exposure));
    ASSERT_FALSE(plain.block.empty());
    EXPECT_EQ(plain.leftOut, "");
    const struct {
        const char* what;
        std::string stray;
    } table[] = {
        {"an unknown type", entry(0xC000, 99, 1, 0)},
        {"an EXIF pointer inside the EXIF directory", entry(0x8769, 4, 1, 8)},
        {"a thumbnail offset", entry(0x0201, 4, 1, 0)},
    };
    for (const auto& row : table) {
        const CameraMetadata metadata =
            parseCameraMetadata(blockWithExifEntries({entry(0x829A, 5, 1, 56), row.stray}, exposure));
        EXPECT_FALSE(metadata.allLeftOut) << row.what;
        EXPECT_EQ(metadata.leftOut, "1 tag that cannot be copied as it stands") << row.what;
        EXPECT_TRUE(metadata.block == plain.block) << row.what;
    }
}

// Blocks damaged at random bytes: each is left out whole or carried in part, and what is carried
// is itself a sound block, carried again unchanged (under the sanitizers: no read outside).
TEST(CameraMetadataParsing, RandomlyDamagedBlocksGiveSoundBlocksOrNone) {
    std::mt19937 random(7);
    for (const bool big : {false, true}) {
        const std::string sound = testExifBlock(kStored, big);
        for (int trial = 0; trial < 3000; ++trial) {
            std::string damaged = sound;
            for (int flips = 1 + trial % 4; flips > 0; --flips)
                damaged[random() % damaged.size()] = static_cast<char>(random() & 0xFF);
            const CameraMetadata metadata = parseCameraMetadata(damaged);
            if (metadata.allLeftOut) {
                EXPECT_TRUE(metadata.block.empty()) << trial;
                continue;
            }
            if (metadata.block.empty()) continue;
            const CameraMetadata again = parseCameraMetadata(metadata.block);
            EXPECT_FALSE(again.allLeftOut) << trial << ": " << again.leftOut;
            EXPECT_EQ(again.leftOut, "") << trial;
            EXPECT_TRUE(again.block == metadata.block) << trial;
        }
    }
}

std::string encoded(const cv::Mat& image, const std::string& extension) {
    std::vector<unsigned char> bytes;
    cv::imencode(extension, image, bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Files whose container, not the block, is at fault, and a block after the image data, where
// the decoder does not look for it (nor, then, turns the image by it).
TEST(CameraMetadataParsing, ReadFromFilesWithinTheirContainers) {
    const cv::Mat image = testsupport::texturedImage({64, 48}, 3);
    const std::string png = encoded(image, ".png"), jpeg = encoded(image, ".jpg");
    const std::string block = testExifBlock(kStored, false);
    std::string badChecksum = testsupport::withPngExif(png, block);
    badChecksum[33 + 8 + block.size()] ^= 0x01;
    const std::string oversized = testsupport::withPngExif(png, block + std::string(kLargestCameraMetadata, '\0'));
    const std::string cutJpeg = testsupport::withJpegExif(jpeg, block).substr(0, 40);
    const std::string afterData = png.substr(0, png.size() - 12) +
                                  testsupport::withPngExif(png, block).substr(33, 12 + block.size()) +
                                  png.substr(png.size() - 12);
    const struct {
        const char* what;
        const char* file;
        std::string bytes;
        std::string why;  // empty: nothing read and nothing to say
    } table[] = {
        {"PNG chunk with a bad checksum", "a.png", badChecksum, "its chunk fails its checksum"},
        {"PNG chunk beyond the largest block", "b.png", oversized, "it takes more than 1 MiB"},
        {"JPEG segment cut short", "c.jpg", cutJpeg, "it ends beyond the end of the file"},
        {"PNG chunk after the image data", "d.png", afterData, ""},
        {"JPEG without EXIF", "e.jpg", jpeg, ""},
    };
    testsupport::TempDir dir;
    // A TIFF whose EXIF directory claims 65535 entries, more than the whole file holds.
    testsupport::writeTiffWithExif(dir / "f.tif", image);
    std::string tiff = testsupport::readBytes(dir / "f.tif");
    const std::string exifPointer = std::string("\x69\x87\x0D\x00\x01\x00\x00\x00", 8);
    const std::size_t pointer = tiff.find(exifPointer) != std::string::npos
                                    ? tiff.find(exifPointer)
                                    : tiff.find(std::string("\x69\x87\x04\x00\x01\x00\x00\x00", 8));
    ASSERT_NE(pointer, std::string::npos);
    std::uint32_t exifAt = 0;
    for (int i = 3; i >= 0; --i) exifAt = exifAt << 8 | static_cast<unsigned char>(tiff[pointer + 8 + i]);
    ASSERT_LT(exifAt + 2, tiff.size());
    tiff[exifAt] = tiff[exifAt + 1] = '\xFF';
    testsupport::writeBytes(dir / "g.tif", tiff);
    EXPECT_FALSE(readCameraMetadata((dir / "f.tif").string()).block.empty());
    const CameraMetadata hostileTiff = readCameraMetadata((dir / "g.tif").string());
    EXPECT_TRUE(hostileTiff.allLeftOut);
    EXPECT_EQ(hostileTiff.leftOut, "a directory runs past the end of the block");
    for (const auto& row : table) {
        testsupport::writeBytes(dir / row.file, row.bytes);
        const CameraMetadata metadata = readCameraMetadata((dir / row.file).string());
        EXPECT_TRUE(metadata.block.empty()) << row.what;
        EXPECT_EQ(metadata.leftOut, row.why) << row.what;
        EXPECT_EQ(metadata.allLeftOut, !row.why.empty()) << row.what;
    }
    testsupport::writeBytes(dir / "sound.png", testsupport::withPngExif(png, block));
    EXPECT_TRUE(readCameraMetadata((dir / "sound.png").string()).block == parseCameraMetadata(block).block);
}

// With the metadata carried, an image that just fits the budget alone no longer does.
TEST(CameraMetadataParsing, CountedInTheMemoryBudgetWithItsImage) {
    testsupport::TempDir dir;
    const auto path = dir / "p.jpg";
    const cv::Mat upright = testsupport::texturedImage({64, 48}, 5);
    cv::imwrite(path.string(), upright);
    testsupport::embedTestExif(path);
    for (const bool carried : {false, true}) {
        StackFiles files;
        files.carriesCameraMetadata = carried;
        resizeStackFiles(files, 1);
        InputImage input = readInputImage(path.string());
        ASSERT_FALSE(input.image.empty());
        MemoryBudget budget;
        budget.limit = input.image.total() * input.image.elemSize();
        const bool kept = keepStackImage(files, 0, path.string(), input, false, budget);
        EXPECT_EQ(kept, !carried);
        EXPECT_EQ(cameraMetadataOf(files, 0).empty(), !carried);
        if (carried) {
            EXPECT_TRUE(cameraMetadataOf(files, 0) == readCameraMetadata(path.string()).block);
        }
    }
}

}  // namespace
}  // namespace stackalign
