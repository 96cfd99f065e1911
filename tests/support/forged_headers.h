// SPDX-License-Identifier: Apache-2.0
// Test support: small files whose headers claim an enormous frame, one in every format the image
// reader decodes, each laid out as its format does, with the size it claims; headers that cannot
// be read; and small sound files of unusual headers.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// value as that many bytes, least significant first.
std::string little(std::uint64_t value, int bytes);

struct ForgedCase {
    const char* what;
    std::string name;
    std::function<std::string()> make;
    std::uint64_t width, height;
    std::uint64_t tileSide = 0;  // TIFF tiles (square)
    bool unreadable = false;     // the header cannot be read as its decoder reads it
};

void PrintTo(const ForgedCase& c, std::ostream* os);

// One forged file per format, and per way of reading a header that the decoder reads otherwise.
const std::vector<ForgedCase>& forgedHeaders();

// Sound 16x16 files whose headers are read as their decoders read them, though unusual.
struct SoundCase {
    const char* what;
    std::string name;
    std::function<std::string()> make;
};

void PrintTo(const SoundCase& c, std::ostream* os);
const std::vector<SoundCase>& soundHeaders();

}  // namespace testsupport
