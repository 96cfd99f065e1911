// SPDX-License-Identifier: Apache-2.0
// Every source file of the project names its licence in its first lines, so that a file copied
// out of the tree still says under which terms it may be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace stackalign {
namespace {

namespace fs = std::filesystem;

const std::string kLicenceTag = "SPDX-License-Identifier: Apache-2.0";

bool isSource(const fs::path& path) {
    const std::string extension = path.extension().string();
    return extension == ".cpp" || extension == ".h" || extension == ".sh" || extension == ".1" ||
           path.filename() == "CMakeLists.txt" || path.filename() == "run";
}

// The tag on one of the first three lines (a script's first line is its interpreter).
bool namesTheLicence(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    for (int n = 0; n < 3 && std::getline(in, line); ++n)
        if (line.find(kLicenceTag) != std::string::npos) return true;
    return false;
}

std::vector<fs::path> sourceFiles() {
    const fs::path root = STACKALIGN_SOURCE_DIR;
    std::vector<fs::path> files{root / "CMakeLists.txt"};
    for (const char* folder : {"src", "tests", "tools", "bench", "packaging", "scripts", ".ci"})
        for (const auto& entry : fs::recursive_directory_iterator(root / folder))
            if (entry.is_regular_file() && isSource(entry.path())) files.push_back(entry.path());
    return files;
}

TEST(Licence, EverySourceFileNamesIt) {
    ASSERT_TRUE(fs::is_directory(fs::path(STACKALIGN_SOURCE_DIR) / "src")) << STACKALIGN_SOURCE_DIR;
    for (const fs::path& file : sourceFiles()) EXPECT_TRUE(namesTheLicence(file)) << file;
}

TEST(Licence, TheLicenceTextIsAtTheRoot) {
    std::ifstream in(fs::path(STACKALIGN_SOURCE_DIR) / "LICENSE");
    std::string first;
    std::getline(in, first);
    while (first.find_first_not_of(' ') == std::string::npos && std::getline(in, first)) {
    }
    EXPECT_NE(first.find("Apache License"), std::string::npos) << first;
}

}  // namespace
}  // namespace stackalign
