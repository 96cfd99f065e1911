// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

using Kind = CommandLine::Kind;

// One row of the table. For a UsageError row the directory and names are never compared, so they
// are left empty there.
struct LineCase {
    const char* what;
    std::vector<std::string> arguments;  // after the program name
    Kind kind;
    std::string directory;
    std::vector<std::string> names;
};

class CommandLineTable : public testing::TestWithParam<LineCase> {};

// The rows hold only what the user types, so the program name is put in front before parsing. It
// counts towards the number of arguments: "two" passes three strings and gives the version, "three
// images" passes four and gives a run.
TEST_P(CommandLineTable, ScansTheArguments) {
    const LineCase& c = GetParam();
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine line = parseCommandLine(arguments);
    EXPECT_EQ(line.kind, c.kind);
    // A refused line only has to carry some error text; its wording is not pinned here.
    if (c.kind == Kind::UsageError) {
        EXPECT_FALSE(line.error.empty());
        return;
    }
    EXPECT_EQ(line.imageDirectory, c.directory);
    EXPECT_EQ(line.imageNames, c.names);
}

// The argument after -a counts by its length alone: that length less two is cut off the front of
// each image argument. In the worked example 12 characters give a cut of 10, which is
// "/data/set/", and leave "p1.jpg". With "xxxx" the cut is 2, so a second "-a" is cut to an empty
// name. "x" would give -1, and "xxxxxxxx" gives 6, more than "p2" has; both are usage errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    testing::Values(
        LineCase{"none", {}, Kind::Version, "", {}},
        LineCase{"two", {"a.jpg", "b.jpg"}, Kind::Version, "", {}},
        LineCase{"three images", {"a.jpg", "b.jpg", "c.jpg"}, Kind::Run, "", {"a.jpg", "b.jpg", "c.jpg"}},
        LineCase{"worked example",
                 {"-a", "123456789012", "/data/set/p1.jpg", "/data/set/p2.jpg"},
                 Kind::Run, "/data/set/", {"p1.jpg", "p2.jpg"}},
        LineCase{"arguments before -a are ignored", {"x", "-a", "yy", "p1.jpg"}, Kind::Run, "", {"p1.jpg"}},
        LineCase{"only the first -a counts",
                 {"-a", "xxxx", "d/p1.jpg", "-a", "d/p2.jpg"},
                 Kind::Run, "d/", {"p1.jpg", "", "p2.jpg"}},
        LineCase{"look-alikes are images", {"-A", "-aa", "--a"}, Kind::Run, "", {"-A", "-aa", "--a"}},
        LineCase{"the cut does not check the bytes",
                 {"-a", "xxxx", "d/p1.jpg", "e/p2.jpg"},
                 Kind::Run, "d/", {"p1.jpg", "p2.jpg"}},
        LineCase{"-a last", {"p1.jpg", "p2.jpg", "-a"}, Kind::UsageError, "", {}},
        LineCase{"-a next to last", {"p1.jpg", "-a", "xx"}, Kind::UsageError, "", {}},
        LineCase{"negative cut", {"-a", "x", "p1.jpg"}, Kind::UsageError, "", {}},
        LineCase{"image shorter than the cut", {"-a", "xxxxxxxx", "dir/p1.jpg", "p2"}, Kind::UsageError, "", {}}),
    [](const testing::TestParamInfo<LineCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name and needs
        // each to be unique, so two descriptions must not differ in punctuation alone.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace stackalign
