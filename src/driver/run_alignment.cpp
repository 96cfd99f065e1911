#include "run_alignment.h"

#include "chaining.h"
#include "command_line.h"
#include "console.h"
#include "description.h"
#include "detection.h"
#include "image_loading.h"
#include "match_filter.h"
#include "matching.h"
#include "output_name.h"
#include "saving.h"
#include "scale_shift.h"
#include "working_directory.h"

#include <opencv2/core/utils/logger.hpp>

#include <exception>

namespace stackalign {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct StackFeatures {
    std::vector<KeyPointList> keyPoints;
    std::vector<DescriptorMatrix> descriptors;
};

StackFeatures detectAndDescribe(const std::vector<cv::Mat>& workingImages) {
    StackFeatures features;
    const DetectorSettings settings;
    for (const cv::Mat& working : workingImages) features.keyPoints.push_back(detectKeyPoints(working, settings));
    reportStageDone();
    for (std::size_t i = 0; i < workingImages.size(); ++i)
        features.descriptors.push_back(computeDescriptors(workingImages[i], features.keyPoints[i]));
    return features;
}

std::vector<MatchList> matchNeighbours(const StackFeatures& features) {
    std::vector<MatchList> matches;
    for (std::size_t k = 1; k < features.descriptors.size(); ++k)
        matches.push_back(matchDescriptors(features.descriptors.at(k - 1), features.descriptors.at(k)));
    reportStageDone();
    return matches;
}

void filterNeighbourMatches(std::vector<MatchList>& matches, const StackFeatures& features, int radius) {
    for (std::size_t k = 1; k <= matches.size(); ++k)
        filterMatches(matches.at(k - 1), features.keyPoints.at(k - 1), features.keyPoints.at(k), radius);
    reportStageDone();
}

// One transform per image onto image 0; a pair without a model is reported and its later image
// keeps the transform of the earlier one.
std::vector<Transform> estimateTransforms(const std::vector<MatchList>& matches, const StackFeatures& features,
                                          const std::vector<std::string>& names, const LoadedStack& stack) {
    std::vector<Transform> transforms{identityTransform()};
    const int threshold = inlierThresholdFor(stack.workingImages.at(0).rows);
    for (std::size_t k = 1; k <= matches.size(); ++k) {
        bool modelFound = false;
        const cv::Mat pair = estimateScaleShift(matches.at(k - 1), features.keyPoints.at(k - 1),
                                                features.keyPoints.at(k), threshold, &modelFound);
        if (!modelFound)
            reportWarning("no scale and shift found between " + quoted(names[k - 1]) + " and " + quoted(names[k]) +
                          "; " + quoted(names[k]) + " is taken as unmoved against " + quoted(names[k - 1]));
        transforms.push_back(composeTransform(pair, transforms.back(), stack.workingScale));
    }
    reportStageDone();
    return transforms;
}

bool save(int index, const cv::Mat& image) {
    const std::string name = makeOutputName(index);
    const std::string error = saveImage(name, image);
    if (error.empty()) return true;
    reportError("cannot write " + quoted(name) + ": " + error);
    return false;
}

int alignStack(const std::vector<std::string>& names) {
    LoadedStack stack = loadStack(names, static_cast<int>(names.size()));
    const int n = stack.imageCount;
    if (n == 0) {
        reportError("cannot read image " + quoted(names.front()));
        return kExitFailure;
    }
    int status = kExitSuccess;
    if (n < static_cast<int>(names.size())) {
        reportWarning("cannot read image " + quoted(names[n]) + "; it and the images after it (" +
                      std::to_string(names.size() - n) + " in all) are left out");
        status = kExitFailure;
    }

    const StackFeatures features = detectAndDescribe(stack.workingImages);
    const int radius = positionRadiusFor(stack.workingImages.at(0).cols);
    std::vector<MatchList> matches = matchNeighbours(features);
    filterNeighbourMatches(matches, features, radius);
    const std::vector<Transform> transforms = estimateTransforms(matches, features, names, stack);

    if (!save(0, stack.fullImages.at(0))) status = kExitFailure;
    const cv::Size referenceSize = stack.fullImages.at(0).size();
    for (int k = 1; k < n; ++k)
        stack.fullImages.at(k) = warpToReference(stack.fullImages.at(k), transforms.at(k), referenceSize);
    for (int k = 1; k < n; ++k)
        if (!save(k, stack.fullImages.at(k))) status = kExitFailure;
    return status;
}

int run(const std::vector<std::string>& arguments) {
    const CommandLine line = parseCommandLine(arguments);
    if (line.kind == CommandLine::Kind::Version) {
        printVersion();
        return kExitSuccess;
    }
    if (line.kind == CommandLine::Kind::UsageError) {
        reportError(line.error);
        return kExitUsage;
    }
    DirectoryGuard directory;
    std::string error;
    if (!line.imageDirectory.empty() && !directory.enter(line.imageDirectory, error)) {
        reportError("cannot enter the image directory " + quoted(line.imageDirectory) + ": " + error);
        return kExitUsage;
    }
    return alignStack(line.imageNames);
}

// An exception's text on one line: OpenCV's messages span several lines.
std::string asOneLine(const std::string& text) {
    std::string line;
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

int runAlignment(const std::vector<std::string>& arguments) {
    // The library's own log lines (an unreadable file, for one) would add to the console
    // lines that callers parse; every failure is reported by the run itself.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    try {
        return run(arguments);
    } catch (const std::exception& e) {
        reportError(asOneLine(e.what()));
    } catch (...) {
        reportError("unexpected failure");
    }
    return kExitFailure;
}

}  // namespace stackalign
