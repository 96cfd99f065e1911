// SPDX-License-Identifier: Apache-2.0
#include "run_report.h"

#include <cstdio>

namespace stackalign {

namespace {

// Renders a RunReport as indented JSON text. Small functions turn one value each into JSON:
// strings, numbers, matrices, sizes, rectangles and flags. JsonObject gathers such finished pieces
// as members and lays them out, and frameJson, pairJson and settingsJson build their objects with
// it. reportJson renders the frames and pairs first, then places those texts in the outermost
// object. A value handed to JsonObject::add must already be JSON, since it goes into the output
// unchanged.
constexpr const char* kIndentStep = "  ";

void appendEscape(std::string& out, unsigned code) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", code);
    out += escape;
}

// The lead bytes of well-formed UTF-8 sequences, with the range their second byte must lie in
// (no overlong forms, no surrogates, nothing beyond U+10FFFF); later bytes are 0x80 to 0xbf.
struct Utf8Lead {
    unsigned char first, last;
    // Bytes in the whole sequence, the lead byte included.
    std::size_t length;
    unsigned char low, high;
};
// Lead bytes left out of the table can start nothing: 0xc0 and 0xc1 would only give overlong
// forms, and 0xf5 and above would lie beyond U+10FFFF.
constexpr Utf8Lead kUtf8Leads[] = {{0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
                                   {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
                                   {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f}};

// Length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
    // char may be signed, and 0xc3 would then compare as a negative number; the cast keeps the
    // ranges meaningful.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (byte(0) < 0x80) return 1;
    for (const Utf8Lead& lead : kUtf8Leads) {
        if (byte(0) < lead.first || byte(0) > lead.last) continue;
        // The length is tested first, so a sequence cut off by the end of the text gives 0 before
        // its later bytes are read.
        if (at + lead.length > text.size() || byte(1) < lead.low || byte(1) > lead.high) return 0;
        for (std::size_t i = 2; i < lead.length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
        return lead.length;
    }
    // Reached by a continuation byte with no lead before it and by the lead bytes that the table
    // leaves out.
    return 0;
}

// Goes through the text one UTF-8 sequence at a time, so a multi-byte character is copied whole
// and the output stays valid UTF-8.
std::string jsonString(const std::string& text) {
    constexpr const char* kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        const std::size_t length = utf8SequenceAt(text, at);
        if (length == 0) {
            out += kReplacementCharacter;
            // Moves on by one byte only, so what follows a bad byte is examined afresh: 0xc3
            // followed by "A" gives U+FFFD and then "A".
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            // JSON does not allow characters below 0x20 to stand unescaped in a string; 0x7f is
            // escaped along with them.
            appendEscape(out, c);
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

std::string jsonNumber(double value) {
    char text[32];
    if (value == 0) value = 0;  // -0, which a turn of none gives, as 0
    // Nine significant digits are enough to tell any two floats apart, so 0.1f is written as
    // 0.100000001 and reads back as the same float. A double is rounded to nine digits.
    std::snprintf(text, sizeof text, "%.9g", value);  // every float exactly
    return text;
}

std::string jsonStrings(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + jsonString(texts[i]);
    return out + "]";
}

// An empty matrix becomes null, otherwise a list of rows: [[1, 0, 0], [0, 1, 0]] for a 2x3
// identity, the form that readMatrix accepts. Converting to double first lets one loop serve
// matrices of other element types.
std::string jsonMatrix(const cv::Mat& matrix) {
    if (matrix.empty()) return "null";
    cv::Mat_<double> values;
    matrix.convertTo(values, CV_64F);
    std::string out = "[";
    for (int r = 0; r < values.rows; ++r) {
        out += r ? ", [" : "[";
        for (int c = 0; c < values.cols; ++c) out += (c ? ", " : "") + jsonNumber(values(r, c));
        out += "]";
    }
    return out + "]";
}

std::string jsonSize(cv::Size size) {
    return "{\"width\": " + std::to_string(size.width) + ", \"height\": " + std::to_string(size.height) + "}";
}

std::string jsonRect(const cv::Rect& rect) {
    return "{\"x\": " + std::to_string(rect.x) + ", \"y\": " + std::to_string(rect.y) +
           ", \"width\": " + std::to_string(rect.width) + ", \"height\": " + std::to_string(rect.height) + "}";
}

// The members of one JSON object, one a line at the given depth.
class JsonObject {
public:
    explicit JsonObject(int depth) : depth_(depth) {}
    // Quotes and escapes the key but takes the value as it is. Members keep the order in which
    // they are added, and a repeated key is not noticed.
    JsonObject& add(const std::string& key, const std::string& value) {
        members_.push_back(indent(depth_ + 1) + jsonString(key) + ": " + value);
        return *this;
    }
    std::string text() const {
        // The opening brace gets no indent because it follows a key or a list separator on the
        // same line. At depth 1 the members are indented by four spaces and the closing brace by
        // two.
        std::string out = "{\n";
        for (std::size_t i = 0; i < members_.size(); ++i) out += members_[i] + (i + 1 < members_.size() ? ",\n" : "\n");
        return out + indent(depth_) + "}";
    }
    static std::string indent(int depth) {
        std::string out;
        for (int i = 0; i < depth; ++i) out += kIndentStep;
        return out;
    }

private:
    // Nesting level of the object's own braces; its members stand one level deeper.
    int depth_;
    std::vector<std::string> members_;
};

// The first test asks whether a value is present, not whether it is true, so an absent flag gives
// null and a present false gives "false".
std::string jsonFlag(const std::optional<bool>& flag) { return !flag ? "null" : *flag ? "true" : "false"; }

// brightness: whether the frame's brightness correction is listed.
std::string frameJson(const FrameReport& frame, int index, int depth, bool brightness) {
    JsonObject object(depth);
    object.add("index", std::to_string(index))
        .add("input", jsonString(frame.input))
        .add("output", frame.output.empty() ? "null" : jsonString(frame.output))
        .add("size", frame.size.empty() ? "null" : jsonSize(frame.size))
        .add("pair_transform", jsonMatrix(frame.pairTransform))
        .add("transform", jsonMatrix(frame.transform))
        .add("confirmed", jsonFlag(frame.confirmed))
        .add("residual", frame.residual ? jsonNumber(*frame.residual) : "null");
    // Without brightness matching the key is left out altogether; with it, a frame that has no
    // correction gets null from jsonMatrix.
    if (brightness) object.add("brightness", jsonMatrix(frame.brightness));
    object.add("warnings", jsonStrings(frame.warnings))
        .add("errors", jsonStrings(frame.errors));
    return object.text();
}

std::string pairJson(const PairReport& pair, int depth) {
    JsonObject object(depth);
    object.add("earlier", std::to_string(pair.earlier))
        .add("later", std::to_string(pair.later))
        .add("kind", jsonString(pair.kind))
        .add("fit", jsonString(pair.fit))
        .add("transform", jsonMatrix(pair.transform))
        .add("kept", jsonFlag(pair.kept))
        .add("residual", pair.residual ? jsonNumber(*pair.residual) : "null");
    return object.text();
}

std::string settingsJson(const RunReport& report, int depth) {
    JsonObject object(depth);
    object.add("threads", std::to_string(report.threads))
        .add("memory_budget", std::to_string(report.memoryBudget))
        .add("image_directory", jsonString(report.imageDirectory))
        .add("output_directory", jsonString(report.outputDirectory))
        .add("working_scale", jsonNumber(report.workingScale))
        .add("motion", jsonString(report.motion))
        .add("depth", std::to_string(report.depth))
        .add("metadata", report.exifMetadata ? jsonString("exif") : "null")
        .add("crop", report.cropToCommonArea ? jsonString("common") : "null")
        .add("transforms", report.transformsFile.empty() ? "null" : jsonString(report.transformsFile))
        .add("mask", report.maskFile.empty() ? "null" : jsonString(report.maskFile));
    // Tests for presence, so an alpha setting that is present but empty is still listed, as an
    // empty string.
    if (report.alpha) object.add("alpha", jsonString(*report.alpha));
    if (!report.brightness.empty()) object.add("brightness", jsonString(report.brightness));
    return object.text();
}

}  // namespace

std::string reportJson(const RunReport& report) {
    std::string frames = "[";
    for (std::size_t k = 0; k < report.frames.size(); ++k)
        frames += (k ? ", " : "") + frameJson(report.frames[k], static_cast<int>(k), 1, !report.brightness.empty());
    frames += "]";
    std::string pairs = "[";
    for (std::size_t p = 0; p < report.pairs.size(); ++p) pairs += (p ? ", " : "") + pairJson(report.pairs[p], 1);
    pairs += "]";
    JsonObject object(0);
    // readReportedTransforms looks up version, status, settings.motion, reference, and the size
    // and transform of each frame by these names, so renaming one here breaks the reading. The
    // reference is tested for presence, so frame 0 is written as 0 and not as null.
    object.add("version", jsonString(report.version))
        .add("status", std::to_string(report.status))
        .add("settings", settingsJson(report, 1))
        .add("reference", report.reference ? std::to_string(*report.reference) : "null")
        .add("reference_reason", report.reference ? jsonString(report.referenceReason) : "null")
        .add("reference_size", report.referenceSize.empty() ? "null" : jsonSize(report.referenceSize))
        .add("covered_area", report.referenceSize.empty() ? "null" : jsonRect(report.coveredArea))
        .add("crop", report.crop ? jsonRect(*report.crop) : "null")
        .add("errors", jsonStrings(report.errors))
        .add("warnings", jsonStrings(report.warnings))
        .add("frames", frames)
        .add("pairs", pairs);
    return object.text() + "\n";
}

}  // namespace stackalign
