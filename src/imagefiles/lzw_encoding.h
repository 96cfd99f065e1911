// SPDX-License-Identifier: Apache-2.0
// The LZW compression of a TIFF strip, byte for byte as libtiff makes it, in less time: codes of
// 9 to 12 bits, most significant bit first, widened one code early, and the table cleared when
// it is full or when the compression ratio stops improving.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stackalign {

class LzwStripEncoder {
public:
    LzwStripEncoder();

    // Appends the compressed form of one strip (size bytes at data) to out.
    void encode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out);

private:
    void forget(int count);

    // The code of each string extended by one byte, at [byte * 4096 + code]; 0 for none yet (no
    // string ever gets code 0, which is a single byte's).
    std::vector<std::uint16_t> extensions_;
    // Where extensions_ was written since the table was last cleared, so that only those places
    // are cleared.
    std::vector<std::uint32_t> made_;
};

}  // namespace stackalign
