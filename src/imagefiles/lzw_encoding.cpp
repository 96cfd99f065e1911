// SPDX-License-Identifier: Apache-2.0
#include "lzw_encoding.h"

#include <cstring>

namespace stackalign {

namespace {

constexpr std::uint32_t kClearCode = 256;
constexpr std::uint32_t kEndCode = 257;
constexpr int kFirstFreeCode = 258;
constexpr int kShortestCode = 9;  // bits
constexpr int kLongestCode = 12;
constexpr int kCodeCount = 1 << kLongestCode;
// The table is cleared when this code would be the next one made (the last two are never made).
constexpr int kTableFull = kCodeCount - 2;
constexpr std::int64_t kRatioCheckGap = 10000;  // input bytes between checks of the ratio
constexpr std::int64_t kLargestExactRatioInput = 0x7fffff;  // beyond, the ratio is taken coarser

// The largest code that `bits` bits hold.
constexpr int largestCode(int bits) { return (1 << bits) - 1; }

// Room the codes of `size` input bytes may take: at most one code of at most 12 bits per byte,
// a clear code after each, the closing codes, and the eight bytes every store writes.
std::size_t worstCase(std::size_t size) { return size * 3 + 16; }

// Codes, most significant bit first. Every append stores eight bytes (the buffer has room for
// them) and moves on by the whole bytes made.
struct BitSink {
    std::uint8_t* out;
    std::uint64_t bits = 0;  // the last `pending` of them are not yet out
    int pending = 0;
    std::int64_t written = 0;  // bits since the count was last reset

    void put(std::uint32_t code, int width) {
        bits = (bits << width) | code;
        pending += width;
        written += width;
        const std::uint64_t aligned = __builtin_bswap64(bits << (64 - pending));
        std::memcpy(out, &aligned, sizeof aligned);
        out += pending >> 3;
        pending &= 7;
    }

    std::uint8_t* close() {
        if (pending > 0) *out++ = static_cast<std::uint8_t>(bits << (8 - pending));
        return out;
    }
};

// Input bytes per output bit, times 256.
std::int64_t compressionRatio(std::int64_t read, std::int64_t written) {
    if (read <= kLargestExactRatioInput) return (read << 8) / written;
    const std::int64_t coarse = written >> 8;
    return coarse == 0 ? 0x7fffffff : read / coarse;
}

}  // namespace

LzwStripEncoder::LzwStripEncoder() : extensions_(kCodeCount * 256, 0), made_(kCodeCount, 0) {}

void LzwStripEncoder::forget(int count) {
    for (int i = 0; i < count; ++i) extensions_[made_[i]] = 0;
}

// Every input byte either extends the current string or ends it; ending it writes the string's
// code and makes a code for the string plus the byte. The table is kept byte-major: the bytes of
// differenced rows are mostly a few small values, so the places read cluster in a few rows of it
// (code-major, they spread over all of its 2 MiB). The state lives in local variables so that it
// stays in registers while the output is stored through a byte pointer.
void LzwStripEncoder::encode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + worstCase(size));
    BitSink sink{out.data() + start};
    int width = kShortestCode;
    if (size > 0) {
        std::uint16_t* extensions = extensions_.data();
        std::uint32_t* made = made_.data();
        int nextCode = kFirstFreeCode, madeSinceClear = 0;
        std::int64_t read = 1, checkpoint = kRatioCheckGap, ratio = 0;
        const auto restart = [&] {
            forget(madeSinceClear);
            madeSinceClear = 0;
            ratio = read = sink.written = 0;
            nextCode = kFirstFreeCode;
            sink.put(kClearCode, width);
            width = kShortestCode;
        };
        sink.put(kClearCode, width);
        std::uint32_t string = data[0];
        for (std::size_t i = 1; i < size; ++i) {
            const std::uint32_t byte = data[i];
            ++read;
            const std::uint32_t slot = byte * kCodeCount + string;
            const std::uint32_t known = extensions[slot];
            if (known != 0) {
                string = known;
                continue;
            }
            sink.put(string, width);
            extensions[slot] = static_cast<std::uint16_t>(nextCode++);
            made[madeSinceClear++] = slot;
            string = byte;
            // Then, in this order, one of: the table is full; the codes need another bit; the
            // compression ratio is due to be checked, and the table is cleared if it fell.
            if (__builtin_expect(nextCode == kTableFull || nextCode > largestCode(width) || read >= checkpoint, 0)) {
                if (nextCode == kTableFull) {
                    restart();
                } else if (nextCode > largestCode(width)) {
                    ++width;
                } else {
                    checkpoint = read + kRatioCheckGap;
                    const std::int64_t now = compressionRatio(read, sink.written);
                    if (now <= ratio) restart();
                    else ratio = now;
                }
            }
        }
        // The last string's code; the decoder makes one more code from it, so the width may
        // grow once more (or the table be full) before the end code.
        sink.put(string, width);
        ++nextCode;
        if (nextCode == kTableFull) {
            sink.put(kClearCode, width);
            width = kShortestCode;
        } else if (nextCode > largestCode(width)) {
            ++width;
        }
        forget(madeSinceClear);
    }
    sink.put(kEndCode, width);
    out.resize(static_cast<std::size_t>(sink.close() - out.data()));
}

}  // namespace stackalign
