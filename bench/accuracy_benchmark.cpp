// Alignment accuracy on generated focus stacks: for each stack, the corner error of every frame
// (how far the aligned frame lies from frame 0 at the corners, in pixels) against the known
// transforms, as median, 95th percentile and maximum.
//   accuracy_benchmark SCRATCH_DIR [quick]
#include "focus_stack_generator.h"
#include "run_alignment.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct StackShape {
    const char* name;
    int width, height, frames;
    double magnification;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const double position = p * (values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (position - below) * (values[above] - values[below]);
}

void measure(const StackShape& shape, const fs::path& scratch) {
    synth::FocusStackSettings settings;
    settings.width = shape.width;
    settings.height = shape.height;
    settings.frames = shape.frames;
    settings.magnificationPerFrame = shape.magnification;
    settings.shiftJitter = 1.0;
    const fs::path dir = scratch / shape.name;
    fs::remove_all(dir);
    const auto paths = synth::writeFocusStack(settings, dir.string(), ".jpg", 90);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());

    std::vector<std::string> arguments{"stackalign"};
    for (const auto& path : paths) arguments.push_back(fs::path(path).filename().string());
    std::vector<cv::Mat> transforms;
    stackalign::RunOptions options;
    options.transforms = &transforms;
    const fs::path start = fs::current_path();
    fs::current_path(dir);
    const auto begin = std::chrono::steady_clock::now();
    const int status = stackalign::runAlignment(arguments, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    fs::current_path(start);

    std::vector<double> errors;
    for (std::size_t k = 1; k < transforms.size(); ++k)
        errors.push_back(synth::cornerError(truths[k], transforms[k], {shape.width, shape.height}));
    if (errors.empty()) errors.push_back(0.0);
    std::printf("%-28s %6d %5dx%-5d %+7.2f%% %6d %9.3f %9.3f %9.3f %8.1f\n", shape.name, shape.frames, shape.width,
                shape.height, shape.magnification * 100, status, percentile(errors, 0.5), percentile(errors, 0.95),
                percentile(errors, 1.0), seconds);
    std::fflush(stdout);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: accuracy_benchmark SCRATCH_DIR [quick]\n");
        return 2;
    }
    const fs::path scratch = fs::absolute(argv[1]);
    const bool quick = argc > 2 && std::string(argv[2]) == "quick";
    const std::vector<StackShape> stacks =
        quick ? std::vector<StackShape>{{"12x1600x1000+0.3%", 1600, 1000, 12, 0.003}}
              : std::vector<StackShape>{{"60x1600x1000+0.4%", 1600, 1000, 60, 0.004},
                                       {"30x3000x2000-0.3%", 3000, 2000, 30, -0.003},
                                       {"12x1600x1000+0.3%", 1600, 1000, 12, 0.003},
                                       {"200x1600x1000+0.1%", 1600, 1000, 200, 0.001}};
    std::printf("%-28s %6s %11s %8s %6s %9s %9s %9s %8s\n", "stack", "frames", "size", "magn", "status", "median",
                "p95", "max", "seconds");
    for (const StackShape& shape : stacks) measure(shape, scratch);
    return 0;
}
