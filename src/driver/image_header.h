// The pixel count an image file declares in its header, read without decoding the image, so
// that a file claiming an enormous size is refused before any memory is set aside for it.
#pragma once

#include <cstdint>
#include <string>

namespace stackalign {

// Width times height as the header of a JPEG, PNG or TIFF file states it; 0 for any other file
// and for a header that cannot be read (the decoder then has its say).
std::uint64_t storedPixelCount(const std::string& name);

// True for a file whose samples are floating-point numbers: Portable Float Map or OpenEXR.
bool holdsFloatingPointSamples(const std::string& name);

}  // namespace stackalign
