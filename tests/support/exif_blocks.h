// SPDX-License-Identifier: Apache-2.0
// Test support: camera metadata (EXIF) as cameras write it, made without the tool's own code:
// blocks laid out here tag by tag (sound, or with one fault of a hostile file), spliced into an
// encoded JPEG (APP1) or PNG (eXIf), or written into a TIFF with libtiff, and read back from a
// TIFF with libtiff.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// What the test camera writes: orientation 6 (the stored pixels turned a quarter to the left
// of upright), a camera and lens name, an exposure of 1/250 s and a focus distance of 0.35 m,
// the stored size as pixel dimensions, and a maker note that holds an offset.
inline const char* const kTestMake = "Testcam";
inline const char* const kTestModel = "T-100 Macro";
inline const char* const kTestLens = "Macro 100mm f/2.8";
inline constexpr double kTestExposure = 1.0 / 250;
inline constexpr double kTestFocusDistance = 0.35;
inline constexpr int kTestOrientation = 6;

enum class ExifFault {
    None,
    OffsetOutside,  // a value's offset points past the end of the block
    Loop,           // the EXIF directory pointer leads back to directory 0
    HugeCount,      // a tag claims 2^31 - 1 values
    // Blocks that hold together, but whose carried tags would not read back as they stand:
    EmptyGps,               // a GPS directory of no tags
    GpsOfUnknownTag,        // a GPS directory whose one tag is of an unknown type
    EmptyInteroperability,  // an interoperability directory of no tags
    NullCount,              // a UserComment of no value (count 0)
    UnicodeText,            // UserComment, GPSProcessingMethod and GPSAreaInformation in UNICODE (UCS-2
                            // in the block's byte order), with a GPS version
};

// The texts of ExifFault::UnicodeText.
inline const char* const kTestComment = "Focus 1";
inline const char* const kTestProcessingMethod = "GPS";
inline const char* const kTestArea = "Lab";

// A block as a JPEG's APP1 segment holds it after "Exif\0\0", for an image stored at size.
std::string testExifBlock(cv::Size stored, bool bigEndian, ExifFault fault = ExifFault::None);

// An encoded JPEG with the block in an APP1 segment right after the start-of-image marker.
std::string withJpegExif(const std::string& jpeg, const std::string& block);

// An encoded PNG with the block in an eXIf chunk right after the header chunk.
std::string withPngExif(const std::string& png, const std::string& block);

// An 8- or 16-bit BGR image stored turned as orientation 6 says (so that it reads upright) in a
// TIFF, with the test camera's tags in directory 0 and an EXIF directory, and the colour profile
// unless it is empty, written by libtiff.
void writeTiffWithExif(const std::filesystem::path& path, const cv::Mat& upright, const std::string& profile = "");

// Stores the file at path (.jpg, .png or .tif; upright as it reads, a TIFF at its own depth)
// turned as orientation 6 says, with the test camera's metadata (a faulty block for JPEG and PNG
// when asked) and the colour profile unless it is empty.
void embedTestExif(const std::filesystem::path& path, ExifFault fault = ExifFault::None,
                   const std::string& profile = "");

// What a TIFF file's first directory and its EXIF directory say, read with libtiff.
struct ExifFacts {
    bool opened = false;
    bool hasExif = false;  // directory 0 points to an EXIF directory that libtiff reads
    bool hasOrientation = false;
    int orientation = 0;
    std::string make, model, lens;
    double exposure = 0, focusDistance = 0;
    std::uint32_t pixelWidth = 0, pixelHeight = 0;
    bool hasMakerNote = false;
};
ExifFacts exifFacts(const std::filesystem::path& path);

}  // namespace testsupport
