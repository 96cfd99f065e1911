// SPDX-License-Identifier: Apache-2.0
// The floor under any aligner: decode every input once and encode every output once, with the
// same writer settings as the tool (TIFF, the writer's defaults) and the same number of threads.
//   io_floor THREADS OUTPUT_DIR INPUT...
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: io_floor THREADS OUTPUT_DIR INPUT...\n");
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
            const cv::Mat image = cv::imread(inputs[i], cv::IMREAD_COLOR);
            if (image.empty() || !cv::imwrite(outputDir + "/f" + std::to_string(i) + ".tif", image)) ++failures;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& thread : pool) thread.join();
    return failures == 0 ? 0 : 1;
}
