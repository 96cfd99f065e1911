// SPDX-License-Identifier: Apache-2.0
#include "report_reading.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace stackalign {

namespace {

using nlohmann::json;

// Turns the text of an earlier run's report into a ReportedTransforms, or into a message that says
// what is wrong with it. The helpers return that message as a string, empty on success, and hand
// their result back through a reference parameter. readReportedTransforms calls them in a fixed
// order: parse the text, check the run with readRun, check the frame count and the reference, then
// take the frames one by one. The order matters because checkTransform needs the motion, the
// reference and the size of frame 0 to judge a matrix. The first error ends the reading.
constexpr std::size_t kReportBaseBytes = std::size_t{1} << 20;
constexpr std::size_t kReportBytesPerFrame = std::size_t{16} << 10;

// Thrown from the parser's callback when the text nests too deep: the parse ends there.
struct NestedTooDeep {};

std::string missing(const std::string& field) { return ": " + field + " is missing"; }
std::string mustBe(const std::string& field, const std::string& what) { return ": " + field + " must be " + what; }

// Six significant digits at most, for messages: 0.5 gives "0.5", 48000 gives "48000" and 1234567
// gives "1.23457e+06".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The parsed text, or the error.
std::string parse(const std::string& text, json& document) {
    const json::parser_callback_t depthWatch = [](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // The outermost object or array opens at depth 0, so 16 levels inside one another pass and
        // the opening of a 17th throws.
        if (opens && depth >= kDeepestReportNesting) throw NestedTooDeep{};
        return true;
    };
    try {
        document = json::parse(text, depthWatch);
    } catch (const NestedTooDeep&) {
        return " nests more than " + std::to_string(kDeepestReportNesting) + " levels deep";
    } catch (const json::parse_error& e) {
        return " is not JSON: a syntax error at byte " + std::to_string(e.byte);
    } catch (const json::out_of_range&) {
        // A number such as 1e999 is well-formed JSON but overflows a double, which the library
        // reports with this exception and not as a parse_error.
        return " holds a number out of range";
    }
    return {};
}

// object[key] into value, or the error when it is missing.
std::string member(const json& object, const std::string& key, const std::string& field, const json*& value) {
    // A key that holds null counts as found; the type check of the caller then refuses it.
    const auto found = object.find(key);
    if (found == object.end()) return missing(field);
    // Points into the parsed document without a copy, so it is valid only while that document
    // lives and is not changed.
    value = &*found;
    return {};
}

std::string readSide(const json& size, const char* key, const std::string& field, int& side) {
    const json* value = nullptr;
    if (std::string error = member(size, key, field, value); !error.empty()) return error;
    // The parser stores whole numbers without a minus sign as unsigned, so -5, 4000.0 and "4000"
    // all fail the first test. The range is tested on 64 bits, before the cast to int could cut a
    // larger value short.
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() < 1 || value->get<std::uint64_t>() > INT_MAX)
        return mustBe(field, "a whole number from 1 to " + std::to_string(INT_MAX));
    side = static_cast<int>(value->get<std::uint64_t>());
    return {};
}

// The field argument is the path shown in messages and grows on the way down: frames[2].size here,
// frames[2].size.width in readSide.
std::string readSize(const json& frame, const std::string& field, cv::Size& size) {
    const json* value = nullptr;
    if (std::string error = member(frame, "size", field, value); !error.empty()) return error;
    if (!value->is_object()) return mustBe(field, "an object");
    if (std::string error = readSide(*value, "width", field + ".width", size.width); !error.empty()) return error;
    return readSide(*value, "height", field + ".height", size.height);
}

std::string readMatrix(const json& frame, const std::string& field, cv::Matx23d& matrix) {
    const json* value = nullptr;
    if (std::string error = member(frame, "transform", field, value); !error.empty()) return error;
    const std::string form = mustBe(field, "a 2x3 matrix of numbers");
    // The shape is tested before an element is read, here and for each row below, so the indexing
    // stays inside the arrays.
    if (!value->is_array() || value->size() != 2) return form;
    for (int r = 0; r < 2; ++r) {
        const json& row = (*value)[r];
        if (!row.is_array() || row.size() != 3) return form;
        for (int c = 0; c < 3; ++c) {
            if (!row[c].is_number()) return form;
            matrix(r, c) = row[c].get<double>();
        }
    }
    return {};
}

// The transform of frame k checked against what a run writes: the form of its motion model,
// the reference the identity, a scale and a shift within reach of a stack's frames.
std::string checkTransform(const cv::Matx23d& m, bool isReference, const std::string& motion, cv::Size reference,
                           const std::string& field) {
    const bool similarity = motion == "similarity";
    const bool turns = m(0, 1) != 0.0 || m(1, 0) != 0.0;
    // Exact comparison works on what jsonNumber writes: equal floats print as the same text, and
    // opposite ones differ only in the sign. A turn such as [[0.8, -0.6, u], [0.6, 0.8, v]] passes
    // for "similarity" and is refused for the other motions.
    if (m(0, 0) != m(1, 1) || m(0, 1) != -m(1, 0) || (turns && !similarity))
        return mustBe(field, similarity ? "a similarity ([[a, -b, u], [b, a, v]])"
                                        : "a scale and a shift ([[a, 0, u], [0, a, v]]) in the report of a scale-shift run");
    if (motion == "shift" && m(0, 0) != 1.0)
        return mustBe(field, "a shift ([[1, 0, u], [0, 1, v]]) in the report of a shift run");
    if (isReference && m != cv::Matx23d(1, 0, 0, 0, 1, 0)) return mustBe(field, "the identity");
    // The length of the first column is the scale whatever the turn: 0.8 and 0.6 give 1. Without a
    // turn the entry itself is taken, so a negative one, a mirrored frame, falls below the
    // smallest scale.
    const double scale = similarity ? std::hypot(m(0, 0), m(1, 0)) : m(0, 0);
    // Written as a negated "within range" so that a NaN would be refused too; the shift test below
    // has the same form.
    if (!(scale >= kSmallestReportedScale && scale <= kLargestReportedScale))
        return mustBe(field, "a scale from " + number(kSmallestReportedScale) + " to " + number(kLargestReportedScale) +
                                 ", not " + number(scale));
    // The caller passes the size of frame 0 here, whichever frame is the reference. At 6000x4000
    // the limit is 8 * 6000 = 48000 px, so a shift of -50000 along either axis is refused.
    const double side = std::max(reference.width, reference.height);
    const double shift = std::max(std::abs(m(0, 2)), std::abs(m(1, 2)));
    if (!(shift <= kLargestReportedShiftSides * side))
        return mustBe(field, "a shift of at most " + number(kLargestReportedShiftSides) +
                                 " times the larger side of frame 0 (" + number(kLargestReportedShiftSides * side) +
                                 " px), not " + number(shift));
    return {};
}

std::string readFrame(const json& frame, int k, ReportedTransforms& transforms) {
    const bool isReference = k == transforms.reference;
    const std::string field = "frames[" + std::to_string(k) + "]";
    if (!frame.is_object()) return mustBe(field, "an object");
    cv::Size size;
    if (std::string error = readSize(frame, field + ".size", size); !error.empty()) return error;
    // Stored before the transform is checked, because the check reads sizes.front(), which for
    // frame 0 is the size just added.
    transforms.sizes.push_back(size);
    cv::Matx23d matrix;
    if (std::string error = readMatrix(frame, field + ".transform", matrix); !error.empty()) return error;
    if (std::string error = checkTransform(matrix, isReference, transforms.motion, transforms.sizes.front(),
                                           field + ".transform");
        !error.empty())
        return error;
    // A new matrix for each frame: copies of a cv::Mat share their pixels, so one reused between
    // frames could make the stored transforms alias each other.
    cv::Mat single;
    cv::Mat(matrix).convertTo(single, CV_32F);
    transforms.transforms.push_back(single);
    return {};
}

// The version, the status and the motion of the run that the report is of.
std::string readRun(const json& report, const std::string& version, std::string& motion) {
    const json* value = nullptr;
    if (std::string error = member(report, "version", "version", value); !error.empty()) return error;
    if (!value->is_string()) return mustBe("version", "a string");
    // The version must match as text, character for character; no order between versions is
    // considered.
    if (value->get<std::string>() != version) return mustBe("version", version + ", this tool's");
    if (std::string error = member(report, "status", "status", value); !error.empty()) return error;
    if (!value->is_number_integer()) return mustBe("status", "a whole number");
    if (*value != 0)
        return mustBe("status", "0: the run it reports ended with status " + value->dump() +
                                    ", and only a complete run's transforms are applied");
    if (std::string error = member(report, "settings", "settings", value); !error.empty()) return error;
    if (!value->is_object()) return mustBe("settings", "an object");
    const json& settings = *value;
    if (std::string error = member(settings, "motion", "settings.motion", value); !error.empty()) return error;
    // A value that is not a string compares unequal to all three names, so this test also covers
    // the type, and the get below cannot meet another type.
    if (*value != "scale-shift" && *value != "similarity" && *value != "shift")
        return mustBe("settings.motion", "\"scale-shift\", \"similarity\" or \"shift\"");
    motion = value->get<std::string>();
    return {};
}

}  // namespace

// Grows with the stack: 100 frames may take 1048576 + 100 * 16384 = 2686976 bytes.
std::size_t reportByteLimit(std::size_t frames) { return kReportBaseBytes + kReportBytesPerFrame * frames; }

std::string readReportedTransforms(const std::string& text, std::size_t frames, const std::string& version,
                                   ReportedTransforms& transforms) {
    json report;
    if (std::string error = parse(text, report); !error.empty()) return error;
    if (!report.is_object()) return " is not a JSON object";
    // Filled in place of the caller's object, which therefore stays as it was when an error is
    // returned.
    ReportedTransforms read;
    if (std::string error = readRun(report, version, read.motion); !error.empty()) return error;
    const json* list = nullptr;
    if (std::string error = member(report, "frames", "frames", list); !error.empty()) return error;
    if (!list->is_array()) return mustBe("frames", "an array");
    // Once the lengths agree, the loop below can index the list by frame number.
    if (list->size() != frames)
        return mustBe("frames", "a list of " + std::to_string(frames) + " frames, one per image, not of " +
                                    std::to_string(list->size()));
    const json* reference = nullptr;
    if (std::string error = member(report, "reference", "reference", reference); !error.empty()) return error;
    // The range is tested on the JSON value itself, before it is narrowed to int. It must be
    // settled before the frames are read, since readFrame compares each index with it.
    if (!reference->is_number_integer() || *reference < 0 || *reference >= static_cast<long long>(frames))
        return mustBe("reference", "a frame number from 0 to " + std::to_string(frames - 1));
    read.reference = reference->get<int>();
    for (std::size_t k = 0; k < frames; ++k)
        if (std::string error = readFrame((*list)[k], static_cast<int>(k), read); !error.empty())
            return error;
    transforms = std::move(read);
    return {};
}

}  // namespace stackalign
