// SPDX-License-Identifier: Apache-2.0
// What the header checks of every format share: an image file's first bytes with positioned
// reads beyond them through a window, one byte after another for the text headers, numbers of
// either byte order, and the size set as the decoder takes it.
#pragma once

#include "image_header.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace stackalign::headers {

constexpr std::size_t kWindowBytes = 64 << 10;  // what one read brings of a header read piece by piece
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint32_t>::max();  // beyond any limit

// The file's first bytes, with positioned reads beyond them. Headers of any length (text lines,
// boxes, attributes) are read through a window of the file, so that many small reads one after
// another cost few system calls.
struct FileView {
    int fd = -1;
    std::uint64_t size = 0;
    std::string head;
    std::string window;
    std::uint64_t windowStart = 0;

    bool readFully(std::uint64_t offset, std::size_t count, std::string& bytes) const {
        bytes.assign(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The window holds [offset, offset + count) afterwards, or the call fails.
    bool cover(std::uint64_t offset, std::size_t count) {
        if (offset > size || count > size - offset) return false;
        if (offset >= windowStart && offset + count <= windowStart + window.size()) return true;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size - offset));
        windowStart = offset;
        if (!readFully(offset, length, window)) window.clear();
        return count <= window.size();
    }

    bool read(std::uint64_t offset, std::size_t count, std::string& bytes) {
        if (count > kWindowBytes) return offset <= size && count <= size - offset && readFully(offset, count, bytes);
        if (!cover(offset, count)) return false;
        bytes.assign(window, static_cast<std::size_t>(offset - windowStart), count);
        return true;
    }

    // The byte at offset, or -1 beyond the end of the file.
    int byteAt(std::uint64_t offset) {
        if (!cover(offset, 1)) return -1;
        return static_cast<unsigned char>(window[static_cast<std::size_t>(offset - windowStart)]);
    }
};

// One byte after another, as the text decoders read their headers: -1 at the end of the file.
struct ByteReader {
    FileView& file;
    std::uint64_t at;
    int next() {
        const int byte = file.byteAt(at);
        if (byte >= 0) ++at;
        return byte;
    }
};

bool isSpace(int byte);
bool isDigit(int byte);

bool startsWith(std::string_view bytes, std::string_view prefix);

// The unsigned number of count bytes at `at`, in either byte order.
std::uint64_t unsignedAt(std::string_view bytes, std::size_t at, std::size_t count, bool bigEndian);

std::uint64_t big32(std::string_view bytes, std::size_t at);
std::uint64_t little16(std::string_view bytes, std::size_t at);
std::uint64_t little24(std::string_view bytes, std::size_t at);
std::uint64_t little32(std::string_view bytes, std::size_t at);

// The size as the header declares it, each side at most kHuge.
void setSize(ImageHeader& header, std::uint64_t width, std::uint64_t height);

// A size that the decoder reads as a signed number: none of it when it is not positive.
void setSignedSize(ImageHeader& header, std::int64_t width, std::int64_t height);

}  // namespace stackalign::headers
