// SPDX-License-Identifier: Apache-2.0
// What an image file's header declares, read without decoding the image and as its decoder
// reads it: its size in pixels (and a TIFF file's tile size), so that a file claiming an
// enormous size is refused before any memory is set aside for it, whether its samples are
// floating-point numbers, and for a TIFF file the size of its colour profile, which the TIFF
// library would otherwise read whole however large it claims to be.
#pragma once

#include <cstdint>
#include <string>

namespace stackalign {

// The decoder a file goes to, by its signature.
enum class ImageFormat { Unknown, Jpeg, Png, Tiff, WebP, Jpeg2000, Netpbm, FloatMap, Pam, Bmp, SunRaster, Radiance, OpenExr };

struct ImageHeader {
    ImageFormat format = ImageFormat::Unknown;
    std::uint64_t width = 0;   // 0 when the format is not known or the header cannot be read
    std::uint64_t height = 0;  // (the decoder then has its say)
    std::uint64_t tileWidth = 0;   // TIFF in tiles: the tile the decoder sets aside whole;
    std::uint64_t tileHeight = 0;  // 0 for strips, which never exceed the image
    bool unreadable = false;  // of a known format, but its header cannot be read as the decoder reads it
    bool floatingPoint = false;  // Portable Float Map, OpenEXR, or TIFF of floating-point samples
    std::uint64_t floatSampleBits = 0;  // TIFF of IEEE floating-point samples: their bits (16, 32, 64)
    bool tiff = false;           // TIFF or BigTIFF
    std::uint64_t profileBytes = 0;  // TIFF: the bytes its ICC tag declares; 0 without one
    bool profileBeyondEnd = false;   // TIFF: that profile would end beyond the end of the file

    std::uint64_t pixels() const { return width * height; }
};

// The header of every format the image reader decodes: JPEG, PNG, TIFF and BigTIFF, WebP,
// JPEG 2000 (codestream or JP2), the Netpbm formats with PAM and PFM, BMP, Sun raster,
// Radiance HDR and OpenEXR.
ImageHeader readImageHeader(const std::string& name);

}  // namespace stackalign
