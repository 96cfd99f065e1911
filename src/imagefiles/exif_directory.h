// SPDX-License-Identifier: Apache-2.0
// An EXIF block's directories as the reading keeps them and the writing lays them out: entries
// with their values in little-endian order, sub-directories by their pointer tag, and a
// directory with its values and children laid out as they lie in a little-endian TIFF file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace stackalign::exif {

// Tag numbers and types as TIFF and EXIF define them, of both the reading and the writing.
constexpr std::uint16_t kExifPointer = 0x8769;
constexpr std::uint16_t kPixelXDimension = 0xA002;
constexpr std::uint16_t kPixelYDimension = 0xA003;
constexpr std::uint16_t kLongType = 4;
constexpr std::size_t kEntryBytes = 12;
constexpr std::size_t kInlineValueBytes = 4;

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::string value;  // little-endian
};

struct Directory {
    std::vector<Entry> entries;                                 // by increasing tag
    std::vector<std::pair<std::uint16_t, Directory>> children;  // by their pointer tag
};

// Appends the lowest `bytes` bytes of value, little-endian.
void appendLittle(std::string& out, std::uint64_t value, int bytes);

// A directory and what follows it (its values, then its children) as they lie from offset at
// of a little-endian file; at is even, and so is every offset written.
std::string serialise(const Directory& directory, std::uint64_t at);

}  // namespace stackalign::exif
