// SPDX-License-Identifier: Apache-2.0
// Alignment accuracy. Generated focus stacks: the corner error of every frame (how far the
// aligned frame lies from frame 0 at the corners, in pixels) against the known transforms, as
// median, 95th percentile and maximum; with "layered", the 200-frame stack with and without a
// near part that is magnified more from frame to frame, and their errors by frame; with
// "brightness", stacks whose brightness varies across the frame (vignetting growing along the
// stack, flicker with a tilt from top to bottom). Photographed stacks (every folder of *.jpg
// frames under REAL_STACKS_DIR, skipped when it is absent): per frame, the motion left between
// aligned neighbours and its composition back to frame 0, measured on the aligned images by two
// scores (correlation over the whole overlap, and SIFT matches), with a summary table at the
// end; with "perturbed", how far the outputs move when
// every frame but frame 0 is moved by a known amount; with "real-brightness", how far a known
// tilt or vignetting laid over a frame moves each neighbour pair's refinement; with "variants",
// the same scores on copies
// of the photographed stacks made smaller (750, 1036 and 1280 pixels wide), the middle one with
// the brightness flickering from frame to frame: the sizes and flicker of other stacks, from the
// same scenes.
//   accuracy_benchmark SCRATCH_DIR [quick|generated|today|hard|brightness|layered|real|real-tool|real-brightness|perturbed|variants] [REAL_STACKS_DIR]
#include "brightness_moves.h"
#include "environment_settings.h"
#include "focus_stack_generator.h"
#include "output_name.h"
#include "keypoint_drift.h"
#include "residual_drift.h"
#include "run_alignment.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct StackShape {
    std::string name;
    synth::FocusStackSettings settings;
};

synth::FocusStackSettings shape(int width, int height, int frames, double magnification) {
    synth::FocusStackSettings s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    s.magnificationPerFrame = magnification;
    s.shiftJitter = 1.0;
    return s;
}

synth::FocusStackSettings faint(synth::FocusStackSettings s) {
    s.contrast = 0.25;
    s.brightness = 0.35;
    return s;
}

synth::FocusStackSettings turning(synth::FocusStackSettings s) {
    s.rotationPerFrame = 0.2;
    return s;
}

// The near part of the scene (below the middle of the depth range) magnified 0.01% more per
// frame than the far part, whose motion the truth holds: a tenth of the 0.1% steps of the stack
// it goes with, 0.09 pixel at the corners of a 1600x1000 frame, which puts the tool's error per
// pair near what photographed stacks show (a few hundredths of a pixel).
constexpr double kLayerMagnification = 0.0001;

// Brightness that varies across the frame: vignetting that grows along the stack to corners this
// much darker at the last frame, or a flicker of each frame's brightness with a tilt from top to
// bottom of up to half of it.
synth::FocusStackSettings vignetted(synth::FocusStackSettings s, double vignetting) {
    s.vignetting = vignetting;
    return s;
}

synth::FocusStackSettings tilted(synth::FocusStackSettings s, double flicker) {
    s.flicker = flicker;
    s.tilt = flicker / 2;
    return s;
}

// A quarter of the scene's contrast about mid grey: the brightness then weighs more against the
// detail that places a pair.
synth::FocusStackSettings lowContrast(synth::FocusStackSettings s) {
    s.contrast = 0.25;
    return s;
}

synth::FocusStackSettings layered(synth::FocusStackSettings s) {
    s.layerMagnification = kLayerMagnification;
    return s;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const double position = p * (values.size() - 1);
    const std::size_t below = static_cast<std::size_t>(position);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (position - below) * (values[above] - values[below]);
}

struct TimedRun {
    int status = -1;
    double seconds = 0.0;
    std::vector<cv::Mat> transforms;
};

// The library entry point on the given arguments, inside dir.
TimedRun runIn(const fs::path& dir, const std::vector<std::string>& arguments) {
    TimedRun run;
    stackalign::RunOptions options;
    options.transforms = &run.transforms;
    const fs::path start = fs::current_path();
    fs::current_path(dir);
    const auto begin = std::chrono::steady_clock::now();
    run.status = stackalign::runAlignment(arguments, options);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    fs::current_path(start);
    return run;
}

// Whether the runs estimate similarities (STACKALIGN_MOTION=similarity), which follow turns.
bool runsTurn() {
    const char* motion = std::getenv("STACKALIGN_MOTION");
    return motion && stackalign::parseMotionModel(motion) == stackalign::MotionModel::Similarity;
}

// Errors are measured against the closest scale and shift to each frame's truth: for frames
// that turn, the best the model can do; against the truth itself when the runs turn too.
// Returns every frame's error, frame 0's (none) first.
std::vector<double> measure(const StackShape& shape, const fs::path& scratch) {
    const synth::FocusStackSettings& settings = shape.settings;
    const fs::path dir = scratch / "generated";
    fs::remove_all(dir);
    const auto paths = synth::writeFocusStack(settings, dir.string(), ".jpg", 90);
    const auto truths = synth::readTruthFile((dir / "truth.txt").string());

    std::vector<std::string> arguments{"stackalign"};
    for (const auto& path : paths) arguments.push_back(fs::path(path).filename().string());
    const TimedRun run = runIn(dir, arguments);

    const cv::Size size(settings.width, settings.height);
    std::vector<double> errors{0.0};
    for (std::size_t k = 1; k < run.transforms.size(); ++k)
        errors.push_back(synth::cornerError(runsTurn() ? truths[k] : synth::closestScaleShift(truths[k], size),
                                            run.transforms[k], size));
    const std::vector<double> others(errors.size() > 1 ? errors.begin() + 1 : errors.begin(), errors.end());
    std::printf("%-34s %6d %5dx%-5d %6d %9.3f %9.3f %9.3f %8.1f\n", shape.name.c_str(), settings.frames,
                settings.width, settings.height, run.status, percentile(others, 0.5), percentile(others, 0.95),
                percentile(others, 1.0), run.seconds);
    std::fflush(stdout);
    fs::remove_all(dir);
    return errors;
}

// The corner error of every `step`-th frame and of the last, one column per stack: how an error
// that each pair adds grows along the chain.
void printGrowth(const std::vector<StackShape>& shapes, const std::vector<std::vector<double>>& errors, int step) {
    std::printf("\ncorner error by frame, px\n%6s", "frame");
    for (const StackShape& shape : shapes) std::printf(" %34s", shape.name.c_str());
    std::printf("\n");
    std::size_t frames = 0;
    for (const auto& e : errors) frames = std::max(frames, e.size());
    for (std::size_t k = step; k < frames + step - 1; k += step) {
        const std::size_t frame = std::min(k, frames - 1);
        std::printf("%6zu", frame);
        for (const auto& e : errors) {
            if (frame < e.size()) std::printf(" %34.3f", e[frame]);
            else std::printf(" %34s", "-");
        }
        std::printf("\n");
    }
}

void printDrifts(const std::vector<cv::Mat>& transforms, const std::vector<benchsupport::FrameDrift>& drifts,
                 const std::vector<benchsupport::KeypointDrift>& keypoints) {
    std::printf("%6s %9s %9s %9s | %23s | %23s | %23s\n", "", "", "", "", "correlation: scale+shift",
                "correlation: affine", "SIFT: scale+shift");
    std::printf("%6s %9s %9s %9s | %11s %11s | %11s %11s | %11s %11s\n", "frame", "scale", "u", "v", "pair resid",
                "drift to 0", "pair resid", "drift to 0", "pair resid", "drift to 0");
    for (std::size_t k = 0; k < drifts.size(); ++k) {
        const cv::Matx23f t(transforms[k]);
        std::printf("%6zu %9.5f %9.2f %9.2f | %11.3f %11.3f | %11.3f %11.3f | %11.3f %11.3f%s%s\n", k, t(0, 0),
                    t(0, 2), t(1, 2), drifts[k].pairInModel, drifts[k].driftInModel, drifts[k].pairResidual,
                    drifts[k].drift, keypoints[k].pairResidual, keypoints[k].drift,
                    drifts[k].measured ? "" : "  (correlation not measured)",
                    keypoints[k].measured ? "" : "  (SIFT not measured)");
    }
}

// A photographed stack's frames: its *.jpg files, in name order (focus order), as absolute paths.
std::vector<fs::path> stackFrames(const fs::path& stackDir) {
    std::vector<fs::path> frames;
    for (const auto& entry : fs::directory_iterator(stackDir))
        if (entry.path().extension() == ".jpg") frames.push_back(fs::absolute(entry.path()));
    std::sort(frames.begin(), frames.end());
    return frames;
}

// The tool run on frames read where they are, its outputs written into dir, made afresh.
TimedRun runOnFrames(const std::vector<fs::path>& frames, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> arguments{"stackalign"};
    for (const auto& frame : frames) arguments.push_back(frame.string());
    return runIn(dir, arguments);
}

// The worst frame of a stack by each score: drift to frame 0 at the corners, in pixels.
struct StackScore {
    double correlation = 0.0;  // scale-and-shift part of the correlation residual
    double keypoints = 0.0;    // SIFT
};

StackScore scoreAlignment(const std::vector<cv::Mat>& aligned, const std::vector<cv::Mat>& transforms,
                          const std::vector<cv::Size>& sources) {
    const auto drifts = benchsupport::residualDrift(aligned, transforms, sources);
    const auto keypoints = benchsupport::keypointDrift(aligned, transforms, sources);
    printDrifts(transforms, drifts, keypoints);
    StackScore score;
    for (std::size_t k = 0; k < drifts.size(); ++k) {
        score.correlation = std::max(score.correlation, drifts[k].driftInModel);
        score.keypoints = std::max(score.keypoints, keypoints[k].drift);
    }
    return score;
}

struct RealStackScores {
    std::string name;
    StackScore tool, affine, scaleShift;
};

// Aligns the frames of a photographed stack (read where they are, written under scratch) and
// prints the truth-free scores of every frame, for the tool and for a plain chained correlation
// aligner (affine, and reduced to the tool's model).
RealStackScores measureReal(const fs::path& stackDir, const fs::path& scratch, bool withReferences) {
    RealStackScores scores{stackDir.filename().string(), {}, {}, {}};
    const std::vector<fs::path> frames = stackFrames(stackDir);
    if (frames.size() < 2) return scores;
    const fs::path dir = scratch / ("real-" + stackDir.filename().string());
    const TimedRun run = runOnFrames(frames, dir);
    const std::vector<cv::Mat>& transforms = run.transforms;

    std::vector<cv::Mat> aligned;
    std::vector<cv::Size> sources;
    for (std::size_t k = 0; k < transforms.size(); ++k) {
        const std::string name = stackalign::makeOutputName(static_cast<int>(k));
        aligned.push_back(cv::imread((dir / name).string(), cv::IMREAD_GRAYSCALE));
        sources.push_back(cv::imread(frames[k].string(), cv::IMREAD_GRAYSCALE).size());
    }
    std::printf("\n%s: %zu frames, status %d, %.1f s\n", scores.name.c_str(), frames.size(), run.status, run.seconds);
    scores.tool = scoreAlignment(aligned, transforms, sources);
    fs::remove_all(dir);
    if (!withReferences) return scores;
    std::vector<cv::Mat> grey;
    for (const auto& frame : frames) grey.push_back(cv::imread(frame.string(), cv::IMREAD_GRAYSCALE));
    for (const bool scaleAndShiftOnly : {false, true}) {
        const auto reference = benchsupport::chainedCorrelationTransforms(grey, scaleAndShiftOnly);
        std::vector<cv::Mat> referenceAligned;
        for (std::size_t k = 0; k < grey.size(); ++k) {
            cv::Mat out;
            cv::warpAffine(grey[k], out, reference[k], grey[0].size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
            referenceAligned.push_back(out);
        }
        std::printf("reference: chained correlation, neighbour to neighbour, %s\n",
                    scaleAndShiftOnly ? "scale and shift only" : "affine");
        (scaleAndShiftOnly ? scores.scaleShift : scores.affine) = scoreAlignment(referenceAligned, reference, sources);
    }
    std::fflush(stdout);
    return scores;
}

// The outputs of a run whose transforms moved exactly with the frames: moved frame k warped by
// the plain run's transform with the known motion taken out first. Their correlation with the
// plain outputs is what that measure reports on its own, with no motion to find.
std::vector<cv::Mat> exactlyMovedOutputs(const std::vector<cv::Mat>& movedFrames, const std::vector<cv::Mat>& plainTransforms,
                                         const std::vector<cv::Size>& sources, std::vector<cv::Mat>& exactTransforms) {
    const auto square = [](const cv::Matx23d& m) {
        return cv::Matx33d(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1);
    };
    std::vector<cv::Mat> outputs;
    exactTransforms.clear();
    for (std::size_t k = 0; k < movedFrames.size(); ++k) {
        cv::Matx23d undo(1, 0, 0, 0, 1, 0);
        if (k > 0) cv::invertAffineTransform(synth::knownFrameMotion(static_cast<int>(k), sources[k]), undo);
        const cv::Matx33d exact = square(cv::Matx23d(cv::Mat_<double>(plainTransforms[k]))) * square(undo);
        const cv::Matx23d map(exact(0, 0), exact(0, 1), exact(0, 2), exact(1, 0), exact(1, 1), exact(1, 2));
        cv::Mat warped, grey;
        cv::warpAffine(movedFrames[k], warped, map, sources[0], cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        cv::cvtColor(warped, grey, cv::COLOR_BGR2GRAY);
        outputs.push_back(grey);
        exactTransforms.push_back(cv::Mat(cv::Matx23f(map)));
    }
    return outputs;
}

// Runs the tool on a photographed stack and on the same stack with every frame but frame 0
// moved by a known scale and shift (bilinear, as the tool warps), and prints, per frame, how far
// apart the two runs' outputs lie: by their transforms once the known motion is taken out, and
// by correlation of the two outputs, which show the same content (the scale-and-shift part of
// the affine motion measured, and that motion itself), and what that correlation reports when
// the outputs moved exactly with the frames (its own error). An estimate that depends on where
// it starts shows here.
void measurePerturbed(const fs::path& stackDir, const fs::path& scratch) {
    const std::vector<fs::path> frames = stackFrames(stackDir);
    if (frames.size() < 3) return;
    const fs::path plainDir = scratch / "plain", movedDir = scratch / "moved";
    for (const fs::path& d : {plainDir, movedDir}) {
        fs::remove_all(d);
        fs::create_directories(d);
    }
    std::vector<std::string> plainArguments{"stackalign"}, movedArguments{"stackalign"};
    std::vector<cv::Size> sources;
    std::vector<cv::Mat> movedFrames;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const cv::Mat frame = cv::imread(frames[k].string(), cv::IMREAD_COLOR);
        sources.push_back(frame.size());
        cv::Mat moved = frame;
        if (k > 0)
            cv::warpAffine(frame, moved, synth::knownFrameMotion(static_cast<int>(k), frame.size()), frame.size(), cv::INTER_LINEAR,
                           cv::BORDER_REFLECT_101);
        const std::string name = cv::format("p%zu.png", 1000 + k);
        cv::imwrite((movedDir / name).string(), moved);
        movedFrames.push_back(moved);
        plainArguments.push_back(frames[k].string());
        movedArguments.push_back(name);
    }
    const TimedRun plain = runIn(plainDir, plainArguments);
    const TimedRun moved = runIn(movedDir, movedArguments);
    std::vector<cv::Mat> plainOut, movedOut, transforms = plain.transforms;
    transforms.insert(transforms.end(), moved.transforms.begin(), moved.transforms.end());
    std::vector<cv::Size> bothSources = sources;
    bothSources.insert(bothSources.end(), sources.begin(), sources.end());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const std::string name = stackalign::makeOutputName(static_cast<int>(k));
        plainOut.push_back(cv::imread((plainDir / name).string(), cv::IMREAD_GRAYSCALE));
        movedOut.push_back(cv::imread((movedDir / name).string(), cv::IMREAD_GRAYSCALE));
    }
    const std::vector<benchsupport::OutputDifference> byImages =
        benchsupport::outputDifferences(plainOut, movedOut, transforms, bothSources);
    std::vector<cv::Mat> exactTransforms;
    const std::vector<cv::Mat> exactOut = exactlyMovedOutputs(movedFrames, plain.transforms, sources, exactTransforms);
    std::vector<cv::Mat> plainAndExact = plain.transforms;
    plainAndExact.insert(plainAndExact.end(), exactTransforms.begin(), exactTransforms.end());
    const std::vector<benchsupport::OutputDifference> ownError =
        benchsupport::outputDifferences(plainOut, exactOut, plainAndExact, bothSources);
    std::printf("\n%s: perturbed against plain, status %d and %d\n%6s %14s %14s %14s %14s\n", stackDir.filename().c_str(),
                plain.status, moved.status, "frame", "by transforms", "by outputs", "(affine)", "outputs' own");
    double worst = 0.0, worstOwn = 0.0;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        const double byTransforms = synth::movedCornerDistance(
            moved.transforms[k], synth::knownFrameMotion(static_cast<int>(k), sources[k]), plain.transforms[k], sources[k]);
        worst = std::max({worst, byTransforms, byImages[k].scaleShift});
        worstOwn = std::max(worstOwn, ownError[k].scaleShift);
        std::printf("%6zu %14.3f %14.3f %14.3f %14.3f\n", k, byTransforms, byImages[k].scaleShift, byImages[k].affine,
                    ownError[k].scaleShift);
    }
    std::printf("worst: %.3f px (the outputs' measure on its own: up to %.3f px)\n", worst, worstOwn);
    std::fflush(stdout);
    fs::remove_all(plainDir);
    fs::remove_all(movedDir);
}

// A copy of a photographed stack's frames, reduced to `width` pixels (area averaging) and saved
// as JPEG of quality 92, each frame's brightness changed by a gain of up to 1 +- flicker and an
// offset of up to +-100 flicker grey levels (the same draws on every run); returns its folder.
// The frames' licence notice goes with them (the stack's own, or the one of all the stacks).
fs::path smallerCopy(const fs::path& stackDir, const fs::path& scratch, int width, double flicker) {
    const fs::path dir = scratch / cv::format("%s-%d%s", stackDir.filename().c_str(), width, flicker > 0 ? "f" : "");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const fs::path& notice : {stackDir / "LICENSE", stackDir.parent_path() / "LICENSE"})
        if (fs::is_regular_file(notice)) {
            fs::copy_file(notice, dir / "LICENSE");
            break;
        }
    cv::RNG rng(7);
    for (const fs::path& frame : stackFrames(stackDir)) {
        const cv::Mat image = cv::imread(frame.string(), cv::IMREAD_COLOR);
        const double scale = static_cast<double>(width) / image.cols;
        cv::Mat smaller = image;
        if (scale < 1.0) cv::resize(image, smaller, cv::Size(), scale, scale, cv::INTER_AREA);
        if (flicker > 0) smaller.convertTo(smaller, -1, 1.0 + flicker * rng.uniform(-1.0, 1.0), 100.0 * flicker * rng.uniform(-1.0, 1.0));
        cv::imwrite((dir / frame.filename()).string(), smaller, {cv::IMWRITE_JPEG_QUALITY, 92});
    }
    return dir;
}

// Runs the tool on a photographed stack and prints, for each brightness change laid over the
// later frame of every neighbour pair, how far it moves the pair's refinement (median and
// largest over the pairs, pixels at the corners).
void measureBrightnessMoves(const fs::path& stackDir, const fs::path& scratch) {
    const std::vector<fs::path> frames = stackFrames(stackDir);
    if (frames.size() < 3) return;
    const fs::path dir = scratch / ("brightness-" + stackDir.filename().string());
    const TimedRun run = runOnFrames(frames, dir);
    fs::remove_all(dir);
    std::vector<cv::Mat> grey;
    for (const auto& frame : frames) grey.push_back(cv::imread(frame.string(), cv::IMREAD_GRAYSCALE));
    const std::vector<benchsupport::BrightnessChange> changes = benchsupport::brightnessChanges();
    const std::vector<std::vector<double>> moves = benchsupport::brightnessMoves(grey, run.transforms, changes);
    std::printf("%-16s", stackDir.filename().c_str());
    for (std::size_t c = 0; c < changes.size(); ++c) {
        if (moves[c].empty()) std::printf(" %17s", "-");
        else std::printf(" %7.3f / %7.3f", percentile(moves[c], 0.5), percentile(moves[c], 1.0));
    }
    std::printf("\n");
    std::fflush(stdout);
}

std::vector<fs::path> stackFolders(const fs::path& realStacks) {
    std::vector<fs::path> stacks;
    for (const auto& entry : fs::directory_iterator(realStacks))
        if (entry.is_directory()) stacks.push_back(entry.path());
    std::sort(stacks.begin(), stacks.end());
    return stacks;
}

void printSummary(const std::vector<RealStackScores>& all, bool withReferences) {
    std::printf("\nworst drift to frame 0, px (correlation scale+shift / SIFT)\n");
    std::printf("%-20s %19s %19s %19s\n", "stack", "stackalign", "chained affine", "chained scale+shift");
    for (const RealStackScores& s : all) {
        std::printf("%-20s %9.2f / %6.2f", s.name.c_str(), s.tool.correlation, s.tool.keypoints);
        if (withReferences)
            std::printf(" %9.2f / %6.2f %9.2f / %6.2f", s.affine.correlation, s.affine.keypoints,
                        s.scaleShift.correlation, s.scaleShift.keypoints);
        std::printf("\n");
    }
}

}  // namespace


int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: accuracy_benchmark SCRATCH_DIR [quick|generated|today|hard|brightness|layered|real|real-tool|real-brightness|perturbed|variants] [REAL_STACKS_DIR]\n");
        return 2;
    }
    const fs::path scratch = fs::absolute(argv[1]);
    const std::string mode = argc > 2 ? argv[2] : "";
    const bool quick = mode == "quick";
    const fs::path realStacks = argc > 3 ? fs::path(argv[3]) : fs::path(STACKALIGN_REAL_STACKS);
    if (mode == "perturbed") {
        if (!fs::is_directory(realStacks)) {
            std::printf("no photographed stacks at %s: skipped\n", realStacks.c_str());
            return 0;
        }
        for (const auto& stack : stackFolders(realStacks)) measurePerturbed(stack, scratch);
        return 0;
    }
    if (mode == "real-brightness") {
        if (!fs::is_directory(realStacks)) {
            std::printf("no photographed stacks at %s: skipped\n", realStacks.c_str());
            return 0;
        }
        std::printf("how far a brightness change laid over the later frame moves each neighbour pair, px (median / largest)\n%-16s", "stack");
        for (const auto& change : benchsupport::brightnessChanges()) std::printf(" %17s", change.name.c_str());
        std::printf("\n");
        for (const auto& stack : stackFolders(realStacks)) measureBrightnessMoves(stack, scratch);
        return 0;
    }
    if (mode == "variants") {
        if (!fs::is_directory(realStacks)) {
            std::printf("no photographed stacks at %s: skipped\n", realStacks.c_str());
            return 0;
        }
        const fs::path copies = scratch / "variants";
        std::vector<RealStackScores> scores;
        for (const auto& stack : stackFolders(realStacks))
            for (const auto& [width, flicker] : {std::pair{750, 0.0}, std::pair{1036, 0.08}, std::pair{1280, 0.0}}) {
                const fs::path copy = smallerCopy(stack, copies, width, flicker);
                scores.push_back(measureReal(copy, scratch, true));
                fs::remove_all(copy);
            }
        printSummary(scores, true);
        return 0;
    }
    if (mode == "real" || mode == "real-tool" || mode.empty()) {
        if (!fs::is_directory(realStacks)) {
            std::printf("no photographed stacks at %s: skipped\n", realStacks.c_str());
        } else {
            std::vector<RealStackScores> scores;
            for (const auto& stack : stackFolders(realStacks)) scores.push_back(measureReal(stack, scratch, mode != "real-tool"));
            printSummary(scores, mode != "real-tool");
        }
        if (mode != "") return 0;
        std::printf("\n");
    }
    const std::vector<StackShape> today{{"60x1600x1000+0.4%", shape(1600, 1000, 60, 0.004)},
                                        {"30x3000x2000-0.3%", shape(3000, 2000, 30, -0.003)},
                                        {"12x1600x1000+0.3%", shape(1600, 1000, 12, 0.003)},
                                        {"200x1600x1000+0.1%", shape(1600, 1000, 200, 0.001)}};
    const std::vector<StackShape> harder{{"32x1600x1000 hard", synth::largeStepStack(1600, 1000, 32, 1)},
                                         {"30x3000x2000 hard", synth::largeStepStack(3000, 2000, 30, 2)},
                                         {"32x1200x800 hard faint dark", faint(synth::largeStepStack(1200, 800, 32, 3))},
                                         {"32x1600x1000 hard +0.2deg turns", turning(synth::largeStepStack(1600, 1000, 32, 4))}};
    // The first stack of today with its brightness varying across the frame, and two of them with
    // a quarter of the contrast.
    const std::vector<StackShape> brightness{
        {"60x1600x1000 vignetting 10%", vignetted(shape(1600, 1000, 60, 0.004), 0.1)},
        {"60x1600x1000 vignetting 30%", vignetted(shape(1600, 1000, 60, 0.004), 0.3)},
        {"60x1600x1000 flicker 5% tilt 2.5%", tilted(shape(1600, 1000, 60, 0.004), 0.05)},
        {"60x1600x1000 flicker 10% tilt 5%", tilted(shape(1600, 1000, 60, 0.004), 0.1)},
        {"60x1600x1000 low-contr. vign. 30%", lowContrast(vignetted(shape(1600, 1000, 60, 0.004), 0.3))},
        {"60x1600x1000 low-contr. flick 10%", lowContrast(tilted(shape(1600, 1000, 60, 0.004), 0.1))}};
    // The 200-frame stack of today with its near part moving as a layer of its own, and without.
    const StackShape layeredStack{"200x1600x1000+0.1% layered", layered(shape(1600, 1000, 200, 0.001))};
    std::vector<StackShape> stacks;
    if (quick) stacks = {today[2], harder[0]};
    if (mode.empty() || mode == "generated" || mode == "today") stacks.insert(stacks.end(), today.begin(), today.end());
    if (mode.empty() || mode == "generated" || mode == "hard") stacks.insert(stacks.end(), harder.begin(), harder.end());
    if (mode.empty() || mode == "generated" || mode == "brightness")
        stacks.insert(stacks.end(), brightness.begin(), brightness.end());
    if (mode.empty() || mode == "generated") stacks.push_back(layeredStack);
    if (mode == "layered") stacks = {today[3], layeredStack};
    if (const char* only = std::getenv("ACCURACY_ONLY"))
        stacks.erase(std::remove_if(stacks.begin(), stacks.end(),
                                    [&](const StackShape& s) { return s.name.find(only) == std::string::npos; }),
                     stacks.end());
    std::printf("%-34s %6s %11s %6s %9s %9s %9s %8s\n", "stack", "frames", "size", "status", "median", "p95", "max",
                "seconds");
    std::vector<std::vector<double>> errors;
    for (const StackShape& shape : stacks) errors.push_back(measure(shape, scratch));
    if (mode == "layered") printGrowth(stacks, errors, 20);
    return 0;
}
