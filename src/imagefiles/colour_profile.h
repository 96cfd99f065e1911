// SPDX-License-Identifier: Apache-2.0
// ICC colour profiles: read from an input's header (a JPEG's APP2 segments, a PNG's iCCP chunk,
// a TIFF's ICC tag) through the codecs' own libraries, and added to a written TIFF, so that
// programs downstream read every output's colours as its input's.
#pragma once

#include <cstddef>
#include <string>

namespace stackalign {

// No real profile comes near this size (the JPEG and PNG readers' own limits are about 16 and
// 8 MiB); a TIFF tag that claims more is not read at all.
constexpr std::size_t kLargestColourProfile = std::size_t{16} << 20;

// The RGB profile embedded in the image file, byte for byte. Empty for a file without one, a
// profile of another colour space (the outputs are RGB), another format, or a file that
// cannot be read. Reads the header only; the codecs' complaints are kept off the console.
std::string readColourProfile(const std::string& name);

// Adds the profile as the ICC tag of the TIFF file open for reading and writing on fd (its
// first image; name is only for the library's messages), leaving its pixels as they are. The
// descriptor stays open. Empty on success, otherwise what went wrong.
std::string attachColourProfile(int fd, const std::string& name, const std::string& profile);

}  // namespace stackalign
