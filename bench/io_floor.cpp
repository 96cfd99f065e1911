// SPDX-License-Identifier: Apache-2.0
// The floor under any aligner: decode every input once and encode every output once, with the
// same writer settings as the tool (TIFF, the writer's defaults) and the same number of threads.
// With --own-writer the outputs are written by the tool's own TIFF writer (the same bytes, in
// less time) instead of OpenCV's. With --sixteen-bit the inputs are decoded at their own depth
// and 16-bit ones written at 16 bits, as a run with STACKALIGN_DEPTH=16 reads and writes them.
//   io_floor [--own-writer] [--sixteen-bit] THREADS OUTPUT_DIR INPUT...
#include "tiff_writing.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

bool writeOwn(const std::string& path, const cv::Mat& image) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = stackalign::writeTiff(fd, path, image).empty();
    ::close(fd);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const auto option = [&](const char* name) {
        const bool given = argc > 1 && std::string(argv[1]) == name;
        if (given) {
            --argc;
            ++argv;
        }
        return given;
    };
    const bool ownWriter = option("--own-writer");
    const int readMode = option("--sixteen-bit") ? cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH : cv::IMREAD_COLOR;
    if (argc < 4) {
        std::fprintf(stderr, "usage: io_floor [--own-writer] [--sixteen-bit] THREADS OUTPUT_DIR INPUT...\n");
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const int threads = std::max(1, std::stoi(argv[1]));
    const std::string outputDir = argv[2];
    const std::vector<std::string> inputs(argv + 3, argv + argc);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    auto worker = [&] {
        for (int i = next++; i < static_cast<int>(inputs.size()); i = next++) {
            const cv::Mat image = cv::imread(inputs[i], readMode);
            const std::string output = outputDir + "/f" + std::to_string(i) + ".tif";
            if (image.empty() || !(ownWriter ? writeOwn(output, image) : cv::imwrite(output, image))) ++failures;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& thread : pool) thread.join();
    return failures == 0 ? 0 : 1;
}
