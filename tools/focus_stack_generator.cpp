// SPDX-License-Identifier: Apache-2.0
// Whole synthetic focus stacks: the truths are drawn and the scene rendered once per call, then
// every frame is rendered from them in turn, kept in memory or written to a file as it is done.
#include "focus_stack_generator.h"

#include "synth_frame.h"
#include "synth_motion.h"
#include "synth_optics.h"
#include "synth_overlay.h"
#include "synth_scene.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace synth {
namespace {

// The index is padded to four digits, so names sort in stack order up to frame 9999; a larger
// index just gets longer and still fits the buffer. The extension is appended as given and must
// bring its own dot: k = 7 with ".jpg" gives frame_0007.jpg.
std::string framePath(const std::string& directory, int k, const std::string& extension) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04d", k);
    return (std::filesystem::path(directory) / (name + extension)).string();
}

// Only JPEG takes the quality, whatever the case of the extension; for others the list is empty
// and imwrite uses its defaults.
std::vector<int> writeParameters(const std::string& extension, int jpegQuality) {
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == ".jpg" || lower == ".jpeg") return {cv::IMWRITE_JPEG_QUALITY, jpegQuality};
    return {};
}

}  // namespace

cv::Mat renderFocusFrame(const FocusStackSettings& settings, int k) {
    const std::vector<FrameTruth> truths = drawnTruths(settings);
    // Must come before truths[k], which the vector does not bounds-check.
    checkFrameIndex(settings, k);
    // The scene is rendered from the truths of the whole stack, so even a single frame needs all
    // of them drawn.
    const Scene scene = renderScene(settings, truths);
    Workspace work;
    cv::Mat frame;
    renderFrame({scene, settings, truths[k], k, frameBrightness(settings, k)}, work, frame);
    return frame;
}

cv::Mat overlayMask(const FocusStackSettings& settings) {
    checkSettings(settings);
    cv::Mat mask(settings.height, settings.width, CV_8U, cv::Scalar(255));
    // mask(box) is a view onto the mask's own pixels, so setTo blackens the mask itself.
    if (settings.overlay)
        for (const cv::Rect& box : overlayBoxes(mask.size())) mask(box).setTo(0);
    return mask;
}

FocusStack generateFocusStack(const FocusStackSettings& settings) {
    FocusStack stack;
    stack.truths = focusStackTruths(settings);
    // Frames are rendered from these, not from stack.truths, which are relative to frame 0 as
    // drawn, slipped or not.
    const std::vector<FrameTruth> drawn = drawnTruths(settings);
    const Scene scene = renderScene(settings, drawn);
    Workspace work;
    // Each frame gets its own Mat: copies of one reused Mat would share its pixels, and the next
    // render could overwrite them.
    stack.frames.resize(settings.frames);
    for (int k = 0; k < settings.frames; ++k)
        renderFrame({scene, settings, drawn[k], k, frameBrightness(settings, k)}, work,
                    stack.frames[k]);
    return stack;
}

std::vector<std::string> writeFocusStack(const FocusStackSettings& settings,
                                         const std::string& directory,
                                         const std::string& extension, int jpegQuality) {
    const std::vector<FrameTruth> truths = drawnTruths(settings);
    std::filesystem::create_directories(directory);
    const Scene scene = renderScene(settings, truths);
    const std::vector<int> parameters = writeParameters(extension, jpegQuality);
    Workspace work;
    // One buffer can serve all frames, since each is on disk before the next is rendered.
    cv::Mat frame;
    std::vector<std::string> paths;
    for (int k = 0; k < settings.frames; ++k) {
        renderFrame({scene, settings, truths[k], k, frameBrightness(settings, k)}, work, frame);
        paths.push_back(framePath(directory, k, extension));
        if (!cv::imwrite(paths.back(), frame, parameters))
            throw std::runtime_error("cannot write " + paths.back());
    }
    // Written only after every frame succeeded: a failed frame throws above, leaving the earlier
    // frames on disk without new truths.
    writeTruthFile((std::filesystem::path(directory) / "truth.txt").string(), focusStackTruths(settings));
    // PNG is lossless, so the mask keeps exactly 0 and 255.
    const std::string mask = (std::filesystem::path(directory) / "overlay_mask.png").string();
    if (settings.overlay && !cv::imwrite(mask, overlayMask(settings))) throw std::runtime_error("cannot write " + mask);
    return paths;
}

}  // namespace synth
