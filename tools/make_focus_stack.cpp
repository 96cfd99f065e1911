// SPDX-License-Identifier: Apache-2.0
// Command-line front end of the synthetic focus-stack generator: writes the frames of one
// stack and its truth.txt into a directory, for trying out and benchmarking the aligner.
#include "focus_stack_generator.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Turns the command line into one Options value, has synth::focusStackTruths try its settings, and
// only then calls synth::writeFocusStack with them. The parsing helpers report bad input by
// throwing UsageError and leave printing and exit codes to main. A bad command line or bad
// settings end with kUsageError and the usage text; a failure while writing ends with kRunError
// and its message alone.
constexpr int kUsageError = 2;
constexpr int kRunError = 1;

const char* const kUsage =
    "usage: make_focus_stack DIR [--frames N] [--width W] [--height H] [--magnification M]\n"
    "                        [--jitter J] [--blur S] [--noise N] [--format jpg|png|tif]\n"
    "                        [--quality Q] [--seed S] [--grey] [--no-defocus]\n"
    "                        [--magnification-jitter J] [--rotation DEGREES] [--flicker F]\n"
    "                        [--focus-jumps] [--contrast C] [--brightness B]\n"
    "                        [--layer-magnification L] [--layer-depth D]\n"
    "                        [--sixteen-bit] [--gradient G] [--vignetting V] [--tilt T]\n"
    "                        [--slipped K,K...] [--slip-blur S] [--slip-shift X,Y]\n"
    "                        [--overlay] [--drift X,Y] [--checkerboard PERIOD] [--checker-share F]\n";

// The defaults hold for options that are not given. The extension keeps its leading dot, the form
// that parseFormat returns and parseCommandLine compares with.
struct Options {
    synth::FocusStackSettings settings;
    std::string directory;
    std::string extension = ".jpg";
    int quality = 95;
};

// Not derived from std::exception, so a handler for that type does not catch it and main needs one
// of its own.
struct UsageError {
    std::string message;
};

// Accepts the text only when from_chars uses up the whole of it: 12 passes, while 12px stops at
// the p and 2.5 read as an int stops at the point, and both throw. A value that does not fit
// Number throws through error. For double, nan and inf are numbers too, so range checks on the
// result have to cope with them.
template <typename Number>
Number parseNumber(std::string_view option, const char* text) {
    Number value{};
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || text == end)
        throw UsageError{std::string(option) + " needs a number, not '" + text + "'"};
    return value;
}

// Numbers separated by commas: "0,10".
template <typename Number>
std::vector<Number> parseList(std::string_view option, const char* text) {
    std::vector<Number> values;
    const std::string list(text);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // With no further comma, comma - start is still larger than what is left, so substr runs
        // to the end. For "0,10" the pieces are "0" (start 0, comma 1) and "10" (start 2, no
        // comma). An empty piece, as in "3," or "1,,2", is refused by parseNumber.
        values.push_back(parseNumber<Number>(option, list.substr(start, comma - start).c_str()));
        if (comma == std::string::npos) return values;
        start = comma + 1;
    }
}

cv::Point2d parsePoint(std::string_view option, const char* text) {
    const std::vector<double> xy = parseList<double>(option, text);
    // parseList takes a list of any length, so "5" and "1,2,3" both parse and are refused only
    // here.
    if (xy.size() != 2) throw UsageError{std::string(option) + " needs two numbers, X,Y, not '" + text + "'"};
    return {xy[0], xy[1]};
}

std::string parseFormat(const char* text) {
    const std::string_view format(text);
    if (format == "jpg" || format == "png" || format == "tif") return std::string(".").append(format);
    throw UsageError{"--format must be jpg, png or tif, not '" + std::string(format) + "'"};
}

// Applies the option at argv[i] (and its value, advancing i past it).
void applyOption(Options& options, int argc, char** argv, int& i) {
    const std::string_view option(argv[i]);
    synth::FocusStackSettings& s = options.settings;
    // Options without a value return before the check for a following argument, so they may stand
    // last on the command line.
    if (option == "--grey") { s.grey = true; return; }
    if (option == "--no-defocus") { s.defocus = false; return; }
    if (option == "--focus-jumps") { s.focusJumps = true; return; }
    if (option == "--sixteen-bit") { s.sixteenBit = true; return; }
    if (option == "--overlay") { s.overlay = true; return; }
    // An unknown option that stands last ends here too, because the names that take a value are
    // matched only below; hence the two causes in one message.
    if (i + 1 >= argc) throw UsageError{"unknown option or missing value: " + std::string(option)};
    // i is the caller's loop index: with --frames at 2 it is left at 3, and the loop goes on at 4.
    // The value is taken whatever it starts with, which lets negative ones through, as in --drift
    // -3,4.
    const char* value = argv[++i];
    // A repeated option overwrites the earlier value; a second --slipped replaces the whole list
    // instead of adding to it.
    if (option == "--frames") s.frames = parseNumber<int>(option, value);
    else if (option == "--width") s.width = parseNumber<int>(option, value);
    else if (option == "--height") s.height = parseNumber<int>(option, value);
    else if (option == "--magnification") s.magnificationPerFrame = parseNumber<double>(option, value);
    else if (option == "--jitter") s.shiftJitter = parseNumber<double>(option, value);
    else if (option == "--blur") s.maxBlurSigma = parseNumber<double>(option, value);
    else if (option == "--noise") s.noiseSigma = parseNumber<double>(option, value);
    else if (option == "--format") options.extension = parseFormat(value);
    else if (option == "--quality") options.quality = parseNumber<int>(option, value);
    else if (option == "--seed") s.seed = parseNumber<unsigned>(option, value);
    else if (option == "--magnification-jitter") s.magnificationJitter = parseNumber<double>(option, value);
    else if (option == "--rotation") s.rotationPerFrame = parseNumber<double>(option, value);
    else if (option == "--flicker") s.flicker = parseNumber<double>(option, value);
    else if (option == "--contrast") s.contrast = parseNumber<double>(option, value);
    else if (option == "--brightness") s.brightness = parseNumber<double>(option, value);
    else if (option == "--layer-magnification") s.layerMagnification = parseNumber<double>(option, value);
    else if (option == "--layer-depth") s.layerDepth = parseNumber<double>(option, value);
    else if (option == "--gradient") s.gradient = parseNumber<double>(option, value);
    else if (option == "--slipped") s.slippedFrames = parseList<int>(option, value);
    else if (option == "--slip-blur") s.slipBlur = parseNumber<double>(option, value);
    else if (option == "--slip-shift") s.slipShift = parsePoint(option, value);
    else if (option == "--vignetting") s.vignetting = parseNumber<double>(option, value);
    else if (option == "--tilt") s.tilt = parseNumber<double>(option, value);
    else if (option == "--drift") s.drift = parsePoint(option, value);
    else if (option == "--checkerboard") s.checkerPeriod = parseNumber<int>(option, value);
    else if (option == "--checker-share") s.checkerShare = parseNumber<double>(option, value);
    else throw UsageError{"unknown option: " + std::string(option)};
}

Options parseCommandLine(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        // The second character is read only after a dash, so an empty argument is not read past
        // its end. A single dash does not mark an option: -out is taken as the directory.
        if (argv[i][0] == '-' && argv[i][1] == '-') applyOption(options, argc, argv, i);
        else if (options.directory.empty()) options.directory = argv[i];
        else throw UsageError{std::string("unexpected argument: ") + argv[i]};
    }
    if (options.directory.empty()) throw UsageError{"no output directory given"};
    if (options.quality < 0 || options.quality > 100) throw UsageError{"--quality must lie in [0, 100]"};
    // Checked after the loop because the two options may come in either order. As the default is
    // .jpg, --sixteen-bit without any --format is refused as well.
    if (options.settings.sixteenBit && options.extension == ".jpg")
        throw UsageError{"--sixteen-bit needs --format png or tif"};
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseCommandLine(argc, argv);
        // Called for its checks alone, with the truths dropped: it reaches checkSettings, whose
        // std::invalid_argument is caught below as a usage error.
        synth::focusStackTruths(options.settings);  // rejects settings that cannot be rendered
    } catch (const UsageError& error) {
        std::fprintf(stderr, "make_focus_stack: %s\n%s", error.message.c_str(), kUsage);
        return kUsageError;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "make_focus_stack: %s\n%s", error.what(), kUsage);
        return kUsageError;
    }
    // A try of its own, so that a std::invalid_argument thrown while writing counts as a failed
    // run and not as wrong usage.
    try {
        synth::writeFocusStack(options.settings, options.directory, options.extension, options.quality);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_focus_stack: %s\n", error.what());
        return kRunError;
    }
    return 0;
}
