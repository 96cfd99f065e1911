// SPDX-License-Identifier: Apache-2.0
// Test support: small files whose headers claim an enormous frame, one in every format the image
// reader decodes, each laid out as its format does, with the size it claims.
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
};

void PrintTo(const ForgedCase& c, std::ostream* os);

// One forged file per format.
const std::vector<ForgedCase>& forgedHeaders();

}  // namespace testsupport
