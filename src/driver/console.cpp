#include "console.h"

#include <cstdio>
#include <iostream>

namespace stackalign {

namespace {

constexpr const char* kVersionLine = "Version number is '20180802'";
constexpr const char* kStageDoneLine = "Done";

void writeLine(const std::string& line) {
    std::cerr << line << '\n';
    std::cerr.flush();
}

}  // namespace

void printVersion() {
    std::cout << kVersionLine << '\n';
    std::cout.flush();
}

void reportStageDone() { writeLine(kStageDoneLine); }

void reportWarning(const std::string& message) { writeLine("stackalign: warning: " + message); }

void reportError(const std::string& message) { writeLine("stackalign: error: " + message); }

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

}  // namespace stackalign
