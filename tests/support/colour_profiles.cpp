// SPDX-License-Identifier: Apache-2.0
#include "colour_profiles.h"

#include "tool_runner.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <tiffio.h>
#include <zlib.h>

#include <stdexcept>

namespace testsupport {

namespace {

const std::string kProfileDirectory = "/usr/share/color/icc/colord/";
// The length is given because the identifier includes its closing zero byte, which a plain literal
// would drop.
const std::string kJpegIccIdentifier("ICC_PROFILE\0", 12);
constexpr std::size_t kJpegSignatureBytes = 2;
constexpr std::size_t kPngHeaderEnd = 8 + 4 + 4 + 13 + 4;  // signature, then IHDR: length, type, data, CRC

// Most significant byte first: 258 in 2 bytes gives 1, then 2. Higher bytes that do not fit are
// dropped.
std::string bigEndian(unsigned long value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace

std::string shippedProfile(const std::string& name) {
    const std::string bytes = readBytes(kProfileDirectory + name + ".icc");
    // Stops with the name of the package to install, rather than letting a test go on with an
    // empty profile.
    if (bytes.empty()) throw std::runtime_error("missing profile " + name + " (package colord-data)");
    return bytes;
}

std::string withJpegProfile(const std::string& jpeg, const std::string& profile, std::size_t chunk) {
    // Rounds up: at the default chunk of 65519, a profile of 65520 bytes takes two segments. An
    // empty profile takes none and leaves the JPEG as it was.
    const std::size_t count = (profile.size() + chunk - 1) / chunk;
    std::string segments;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string part = profile.substr(i * chunk, chunk);
        // The segment's number, counted from 1, and the total take one byte each, so a profile can
        // span at most 255 segments.
        const std::string body = kJpegIccIdentifier + static_cast<char>(i + 1) + static_cast<char>(count) + part;
        // The length field counts itself but not the marker. A full default chunk gives 65519 + 14
        // + 2 = 65535, the most that 16 bits hold.
        segments += std::string("\xFF\xE2", 2) + bigEndian(body.size() + 2, 2) + body;
    }
    return jpeg.substr(0, kJpegSignatureBytes) + segments + jpeg.substr(kJpegSignatureBytes);
}

std::string withPngProfile(const std::string& png, const std::string& profile) {
    // compressBound gives the worst case for the buffer; compress then overwrites packedSize with
    // the size it used, and the string is cut to that.
    uLongf packedSize = compressBound(profile.size());
    std::string packed(packedSize, '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                 reinterpret_cast<const Bytef*>(profile.data()), profile.size()) != Z_OK)
        throw std::runtime_error("cannot compress the profile");
    packed.resize(packedSize);
    // After the type come the profile's name with its closing zero byte and a second zero for the
    // compression method, deflate.
    const std::string typeAndData = std::string("iCCP") + std::string("ICC profile\0\0", 13) + packed;
    // The checksum covers the type and the data; the chunk's length field counts the data alone,
    // hence the 4 taken off below.
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size());
    const std::string chunk = bigEndian(typeAndData.size() - 4, 4) + typeAndData + bigEndian(crc, 4);
    return png.substr(0, kPngHeaderEnd) + chunk + png.substr(kPngHeaderEnd);
}

void writeTiffWithProfile(const std::filesystem::path& path, const cv::Mat& image, const std::string& profile) {
    // The samples per pixel and the channel swap below are fixed for three channels, so other
    // images are refused before the file is created.
    if (image.type() != CV_8UC3 && image.type() != CV_16UC3)
        throw std::runtime_error("only 8- and 16-bit colour images: " + path.string());
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.rows));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    // elemSize1 is the bytes of one channel: 1 gives 8 bits, 2 gives 16.
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * image.elemSize1()));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    if (!profile.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(profile.size()), profile.data());
    cv::Mat rgb;
    // OpenCV keeps pixels as BGR, while the file is declared RGB.
    cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
    for (int y = 0; y < rgb.rows; ++y) TIFFWriteScanline(tiff, rgb.ptr(y), y);
    TIFFClose(tiff);
}

void embedProfile(const std::filesystem::path& path, const std::string& profile) {
    const std::string extension = path.extension().string();
    // The image is decoded as an argument, before the call opens the same path for writing and
    // empties it. IMREAD_ANYDEPTH keeps 16-bit images at 16 bits.
    if (extension == ".tif")
        return writeTiffWithProfile(path, cv::imread(path.string(), cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR), profile);
    const std::string plain = readBytes(path);
    // Any extension other than .tif and .png is treated as JPEG.
    writeBytes(path, extension == ".png" ? withPngProfile(plain, profile) : withJpegProfile(plain, profile));
}

TiffFacts tiffFacts(const std::filesystem::path& path) {
    TiffFacts facts;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff) return facts;
    facts.opened = true;
    uint32_t length = 0;
    void* data = nullptr;
    // The profile's bytes belong to the open TIFF, so they are copied before TIFFClose.
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data) == 1 && data)
        facts.profile.assign(static_cast<const char*>(data), length);
    uint16_t compression = 0;
    if (TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression) == 1) facts.compression = compression;
    TIFFClose(tiff);
    return facts;
}

}  // namespace testsupport
