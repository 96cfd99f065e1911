// SPDX-License-Identifier: Apache-2.0
#include "exif_directory.h"

#include <algorithm>

namespace stackalign::exif {

void appendLittle(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

namespace {

std::size_t paddedValueBytes(const Entry& entry) {
    const std::size_t bytes = entry.value.size();
    return bytes <= kInlineValueBytes ? 0 : bytes + (bytes & 1);
}

}  // namespace

// A directory and what follows it (its values, then its children) as they lie from offset at
// of a little-endian file; at is even, and so is every offset written.
std::string serialise(const Directory& directory, std::uint64_t at) {
    const std::size_t count = directory.entries.size() + directory.children.size();
    std::size_t own = 2 + count * kEntryBytes + 4;
    for (const Entry& entry : directory.entries) own += paddedValueBytes(entry);
    std::vector<Entry> entries = directory.entries;
    std::string children;
    for (const auto& [tag, child] : directory.children) {
        Entry pointer{tag, kLongType, 1, {}};
        appendLittle(pointer.value, at + own + children.size(), 4);
        entries.push_back(pointer);
        children += serialise(child, at + own + children.size());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::string table, values;
    appendLittle(table, count, 2);
    const std::uint64_t valuesAt = at + 2 + count * kEntryBytes + 4;
    for (const Entry& entry : entries) {
        appendLittle(table, entry.tag, 2);
        appendLittle(table, entry.type, 2);
        appendLittle(table, entry.count, 4);
        if (entry.value.size() <= kInlineValueBytes) {
            table += entry.value + std::string(kInlineValueBytes - entry.value.size(), '\0');
            continue;
        }
        appendLittle(table, valuesAt + values.size(), 4);
        values += entry.value;
        if (values.size() & 1) values += '\0';
    }
    appendLittle(table, 0, 4);  // no next directory
    return table + values + children;
}

}  // namespace stackalign::exif
