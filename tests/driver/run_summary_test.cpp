// SPDX-License-Identifier: Apache-2.0
// The outputs part of the summary of a run with failures: counted and named from the report
// alone, whatever warnings or errors put a frame there.
#include "run_summary.h"

#include <gtest/gtest.h>

namespace stackalign {
namespace {

// The tests fill this by position, as in {true, {}, {}, false}, so the order of the fields
// matters. A plain Frame{} is written, has no messages and leaves confirmed unset.
struct Frame {
    bool written = true;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    // Three states: the cases below expect false to make a written frame suspect even without a
    // warning, while unset, as in ok, does not.
    std::optional<bool> confirmed;
};

RunReport reportOf(const std::vector<Frame>& frames) {
    RunReport report;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        FrameReport& frame = report.frames.emplace_back();
        frame.input = "IMG_" + std::to_string(k) + ".jpg";
        // An unwritten frame gets no output name here, yet the cases expect one: notReached at
        // index 4 is listed as a0004.tif, with no message to take it from, so the name has to
        // follow from the frame's position.
        if (frames[k].written) frame.output = "a000" + std::to_string(k) + ".tif";
        frame.warnings = frames[k].warnings;
        frame.errors = frames[k].errors;
        frame.confirmed = frames[k].confirmed;
    }
    return report;
}

TEST(RunSummary, NamesTheSuspectAndTheMissingOutputsWithTheirInputs) {
    const Frame ok{}, confirmed{true, {}, {}, true};
    const Frame warned{true, {"any warning"}, {}, true}, unplaced{true, {}, {}, false};
    // Confirmed but not written: it must appear once, under "not written", and not among the
    // suspects.
    const Frame failed{false, {}, {"cannot write 'a0002.tif': No space left on device"}, true};
    const Frame unread{false, {"cannot read image 'IMG_3.jpg'; ..."}, {}, std::nullopt};
    const Frame notReached{false, {}, {}, std::nullopt};
    const struct {
        std::vector<Frame> frames;
        std::string summary;
    } cases[] = {
        {{ok, confirmed, confirmed}, "3 of 3 outputs written"},
        {{ok, warned, confirmed}, "3 of 3 outputs written; suspect: a0001.tif ('IMG_1.jpg')"},
        // A frame that hangs on an unaligned one has no warning of its own, but is not placed.
        {{ok, warned, unplaced}, "3 of 3 outputs written; suspect: a0001.tif ('IMG_1.jpg'), a0002.tif ('IMG_2.jpg')"},
        {{ok, confirmed, failed, confirmed},
         "3 of 4 outputs written; not written: a0002.tif ('IMG_2.jpg')"},
        {{ok, warned, confirmed, unread, notReached},
         "3 of 5 outputs written; suspect: a0001.tif ('IMG_1.jpg'); not written: a0003.tif ('IMG_3.jpg'), "
         "a0004.tif ('IMG_4.jpg')"},
        {{Frame{false, {}, {"cannot read image 'IMG_0.jpg'"}, std::nullopt}, notReached},
         "0 of 2 outputs written; not written: a0000.tif ('IMG_0.jpg'), a0001.tif ('IMG_1.jpg')"},
        {{ok, notReached, notReached, notReached, notReached, notReached, notReached, notReached, notReached,
          notReached, notReached},
         "1 of 11 outputs written; not written: a0001.tif ('IMG_1.jpg'), a0002.tif ('IMG_2.jpg'), a0003.tif "
         "('IMG_3.jpg'), a0004.tif ('IMG_4.jpg'), a0005.tif ('IMG_5.jpg'), a0006.tif ('IMG_6.jpg'), a0007.tif "
         "('IMG_7.jpg'), a0008.tif ('IMG_8.jpg') and 2 more"},
    };
    for (const auto& c : cases) {
        const RunReport report = reportOf(c.frames);
        const std::string named = nameDoubtfulOutputs(report);
        // The separator is added only when something is named, so a run without doubtful outputs
        // ends after the count.
        EXPECT_EQ(countOutputs(report) + (named.empty() ? "" : "; " + named), c.summary);
    }
}

TEST(RunSummary, NamesAreEscaped) {
    RunReport report = reportOf({Frame{}, Frame{true, {"w"}, {}, true}});
    // Frame 1 carries the warning, so its input name is printed. The escape byte and both bytes of
    // the UTF-8 control character U+009B must come out as visible \x text, while printable
    // characters such as "[2J" stay as they are.
    report.frames[1].input = "evil\x1b[2J\xc2\x9b.jpg";
    EXPECT_EQ(nameDoubtfulOutputs(report), "suspect: a0001.tif ('evil\\x1b[2J\\xc2\\x9b.jpg')");
}

}  // namespace
}  // namespace stackalign
