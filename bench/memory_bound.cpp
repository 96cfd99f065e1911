// SPDX-License-Identifier: Apache-2.0
// Peak memory of whole runs of the library entry point, with the full images kept in memory
// (default budget) and with a small budget (full images read again for the warp), on several
// threads and on one; and whether the outputs of these runs are byte for byte the same.
// Every run is a child process of its own, so that its peak resident size is its own.
//   memory_bound WORK_DIR BUDGET_BYTES IMAGE0 IMAGE1 ...
#include "output_name.h"
#include "run_alignment.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// The estimation seeds its sampling from the calendar clock, so runs that start in different
// seconds draw different samples. With --fixed-clock every run is given the same sampling
// seed, so that what is left of the differences between runs comes from the run itself.
namespace {
// Runs the same alignment under several memory and thread setups and reports how far their results
// differ. main builds the list of setups and passes them one by one to runInChild, which forks.
// The child aligns in its own directory and returns its figures through a pipe, while the images
// stay on disk. compare then joins both sources, reading output files from two run directories and
// transforms from the two results. The order of the setups matters, because main picks the runs to
// compare by index.
constexpr unsigned kFixedSeed = 1500000000u;
}  // namespace

namespace {

namespace fs = std::filesystem;

constexpr int kTransformValues = 6;  // a 2x3 map per image

struct RunSetup {
    std::string label;
    std::size_t memoryBudget;
    int threads;
    bool fixedClock;
};

struct RunResult {
    // Stays -1 until the child's report arrives, so a child that dies early counts as a failed
    // run.
    int status = -1;
    long peakKilobytes = 0;
    std::vector<float> transforms;  // kTransformValues per image
    std::string directory;
};

// A single write may take only part of the data, so this advances through the buffer until nothing
// is left; zero or an error ends it with false.
bool writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Counterpart of writeAll. A read of zero means the writer closed the pipe before size bytes came,
// which is reported as false.
bool readAll(int fd, void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// In the child: runs the tool in directory (outputs land there, its console goes to run.log)
// and sends status, peak resident kilobytes and the transforms through fd.
[[noreturn]] void runChild(const RunSetup& setup, const std::vector<std::string>& images,
                           const std::string& directory, int fd) {
    const int log = ::open((directory + "/run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit rather than exit, here and at the end: the forked copy must not run the parent's exit
    // handlers or flush its inherited stdio buffers.
    if (log < 0 || ::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(log, STDERR_FILENO);
    std::vector<std::string> arguments{"stackalign"};
    arguments.insert(arguments.end(), images.begin(), images.end());
    std::vector<cv::Mat> transforms;
    stackalign::RunOptions options;
    options.memoryBudget = setup.memoryBudget;
    options.threads = setup.threads;
    options.transforms = &transforms;
    if (setup.fixedClock) options.samplingSeed = kFixedSeed;
    const int status = stackalign::runAlignment(arguments, options);
    // Taken after the alignment and before the results are packed, since ru_maxrss is a high-water
    // mark over the process's whole life so far.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Flattened row by row, so image k's map fills entries 6k to 6k+5, its two shifts landing at
    // 6k+2 and 6k+5.
    std::vector<float> values;
    for (const cv::Mat& t : transforms)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) values.push_back(t.at<float>(r, c));
    const long peak = usage.ru_maxrss;
    const std::size_t count = values.size();
    // Raw bytes in a fixed order that runInChild reads back identically; count precedes the values
    // so that the parent can size its vector first. Both ends are the same program, so the type
    // sizes agree.
    const bool sent = writeAll(fd, &status, sizeof status) && writeAll(fd, &peak, sizeof peak) &&
                      writeAll(fd, &count, sizeof count) && writeAll(fd, values.data(), count * sizeof(float));
    ::_exit(sent ? 0 : 126);
}

// Empties the directory first, so that files left by an earlier invocation cannot be taken for
// this run's outputs. Throws if the pipe or the fork fails.
RunResult runInChild(const RunSetup& setup, const std::vector<std::string>& images, const std::string& directory) {
    fs::remove_all(directory);
    fs::create_directories(directory);
    // Each process closes the end it does not use. If the parent kept the write end open, readAll
    // would wait forever on a child that died without reporting.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(fds[0]);
        runChild(setup, images, directory, fds[1]);
    }
    ::close(fds[1]);
    RunResult result;
    result.directory = directory;
    std::size_t count = 0;
    // Read before waitpid: a pipe holds a limited amount, so a child with many transforms could
    // block in write while the parent waited for it to exit.
    const bool received = readAll(fds[0], &result.status, sizeof result.status) &&
                          readAll(fds[0], &result.peakKilobytes, sizeof result.peakKilobytes) &&
                          readAll(fds[0], &count, sizeof count);
    if (received) {
        result.transforms.resize(count);
        readAll(fds[0], result.transforms.data(), count * sizeof(float));
    }
    ::close(fds[0]);
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    // The status may have arrived as 0 before the report broke off, so an incomplete report
    // overrides it.
    if (!received) result.status = -1;
    return result;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Comparison {
    int identicalFiles = 0;
    int differingFiles = 0;
    long differingPixels = 0;  // channel values, over all differing files
    double maxPixelDifference = 0.0;
    double maxTransformDifference = 0.0;
};

Comparison compare(const RunResult& a, const RunResult& b, int imageCount) {
    Comparison result;
    for (int k = 0; k < imageCount; ++k) {
        const std::string pathA = a.directory + "/" + stackalign::makeOutputName(k);
        const std::string pathB = b.directory + "/" + stackalign::makeOutputName(k);
        const std::string bytesA = fileBytes(pathA);
        // A missing file reads as an empty string; the emptiness test keeps two missing outputs
        // from counting as identical.
        if (!bytesA.empty() && bytesA == fileBytes(pathB)) {
            ++result.identicalFiles;
            continue;
        }
        ++result.differingFiles;
        const cv::Mat imageA = cv::imread(pathA, cv::IMREAD_UNCHANGED);
        const cv::Mat imageB = cv::imread(pathB, cv::IMREAD_UNCHANGED);
        // Images that cannot be subtracted are given a difference of 255 and add nothing to
        // differingPixels.
        if (imageA.empty() || imageB.empty() || imageA.size != imageB.size || imageA.type() != imageB.type()) {
            result.maxPixelDifference = 255.0;
            continue;
        }
        cv::Mat difference;
        cv::absdiff(imageA, imageB, difference);
        double largest = 0.0;
        // reshape(1) lays the channels out as extra columns, because minMaxLoc with no mask and
        // countNonZero work on single-channel data. A pixel that differs in three channels
        // therefore counts three times.
        cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
        result.maxPixelDifference = std::max(result.maxPixelDifference, largest);
        result.differingPixels += cv::countNonZero(difference.reshape(1));
    }
    // Only the common length is compared; a run that sent no transforms yields a map difference of
    // 0, so read this beside the status table.
    const std::size_t values = std::min(a.transforms.size(), b.transforms.size());
    for (std::size_t i = 0; i < values; ++i)
        result.maxTransformDifference =
            std::max(result.maxTransformDifference, static_cast<double>(std::abs(a.transforms[i] - b.transforms[i])));
    return result;
}

void printComparison(const std::string& label, const Comparison& c, int imageCount) {
    std::printf("%-44s %4d/%-4d %10ld %8.0f %12.3g\n", label.c_str(), c.identicalFiles, imageCount, c.differingPixels,
                c.maxPixelDifference, c.maxTransformDifference);
}

}  // namespace

int main(int argc, char** argv) {
    // The flag is recognised only as the first argument; first then points at WORK_DIR in either
    // case.
    const bool withFixedClock = argc > 1 && std::string(argv[1]) == "--fixed-clock";
    const int first = withFixedClock ? 2 : 1;
    if (argc - first < 4) {
        std::fprintf(stderr, "usage: memory_bound [--fixed-clock] WORK_DIR BUDGET_BYTES IMAGE0 IMAGE1 ...\n");
        return 2;
    }
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Made absolute, like the image paths below, because each child changes its directory before
    // using them.
    const std::string workDir = fs::absolute(argv[first]).string();
    const std::size_t budget = std::stoull(argv[first + 1]);
    std::vector<std::string> images;
    for (int i = first + 2; i < argc; ++i) images.push_back(fs::absolute(argv[i]).string());
    const int n = static_cast<int>(images.size());
    // hardware_concurrency may return 0 when the count is unknown.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const cv::Mat image0 = cv::imread(images[0], cv::IMREAD_COLOR);
    // Three bytes per pixel after the colour decode: 6000x4000 gives 72,000,000 bytes, or 68.7 MB.
    // The total assumes that all frames share the first one's size; a budget of 200,000,000 bytes
    // would hold 2 such frames.
    const double frameMegabytes = static_cast<double>(image0.total() * image0.elemSize()) / (1 << 20);
    const double budgetMegabytes = static_cast<double>(budget) / (1 << 20);
    std::printf("%d frames of %dx%d (%.1f MB decoded each, %.0f MB in all); small budget %.1f MB (%d frames); %d cores\n",
                n, image0.cols, image0.rows, frameMegabytes, frameMegabytes * n, budgetMegabytes,
                std::min(n, static_cast<int>(budgetMegabytes / frameMegabytes)), cores);

    const std::string many = std::to_string(cores) + " threads";
    // Keep this order: the comparisons below take offsets 0 to 3 within each block of four.
    std::vector<RunSetup> setups = {
        {"in memory, " + many, 0, cores, false},
        {"bounded, " + many, budget, cores, false},
        {"bounded, 1 thread", budget, 1, false},
        {"in memory, 1 thread", 0, 1, false},
    };
    if (withFixedClock) {
        // Repeats the block at indices 4 to 7 with the seed fixed; the extra run after the loop
        // becomes index 8.
        for (int r = 0; r < 4; ++r) {
            setups.push_back(setups[r]);
            setups.back().label += ", fixed clock";
            setups.back().fixedClock = true;
        }
        setups.push_back({"in memory, " + many + ", fixed clock, again", 0, cores, true});
    }
    std::printf("%-44s %6s %10s\n", "run", "status", "peak MB");
    std::vector<RunResult> results;
    bool allRan = true;
    for (std::size_t r = 0; r < setups.size(); ++r) {
        results.push_back(runInChild(setups[r], images, workDir + "/run" + std::to_string(r)));
        allRan = allRan && results.back().status == 0;
        std::printf("%-44s %6d %10.1f\n", setups[r].label.c_str(), results.back().status,
                    static_cast<double>(results.back().peakKilobytes) / 1024.0);
    }

    std::printf("%-44s %9s %10s %8s %12s\n", "outputs compared", "same", "diff vals", "max diff", "max map diff");
    // With 4 setups only base 0 passes; with 9, bases 0 and 4 do, and base 8 stops because 11 is
    // not below 9.
    for (std::size_t base = 0; base + 3 < setups.size(); base += 4) {
        const std::string clock = base == 0 ? "" : ", fixed clock";
        printComparison("bounded vs in memory, N threads" + clock, compare(results[base + 1], results[base], n), n);
        printComparison("bounded: 1 thread vs N threads" + clock, compare(results[base + 2], results[base + 1], n), n);
        printComparison("in memory: 1 thread vs N threads" + clock, compare(results[base + 3], results[base], n), n);
    }
    if (withFixedClock)
        printComparison("in memory, N threads, fixed clock: 2 runs", compare(results[8], results[4], n), n);
    // The exit code reflects the run statuses alone; differing outputs are only printed.
    return allRan ? 0 : 1;
}
