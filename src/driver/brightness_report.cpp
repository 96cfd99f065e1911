// SPDX-License-Identifier: Apache-2.0
#include "brightness_report.h"

namespace stackalign {

// Copies each non-empty gain field into the report frame of the same index, one matrix row per
// channel, stopping at the shorter list.
void reportBrightness(RunReport& report, const std::vector<GainField>& corrections) {
    for (std::size_t k = 0; k < corrections.size() && k < report.frames.size(); ++k) {
        const std::vector<GainCoefficients>& channels = corrections[k].channels;
        if (channels.empty()) continue;
        cv::Mat_<double> rows(static_cast<int>(channels.size()), kGainTerms);
        // Reverses the channel order: of three channels, blue (c = 0) lands in row 2 and red (c =
        // 2) in row 0.
        for (std::size_t c = 0; c < channels.size(); ++c)
            for (int t = 0; t < kGainTerms; ++t) rows(static_cast<int>(channels.size() - 1 - c), t) = channels[c][t];
        report.frames[k].brightness = rows;
    }
}

}  // namespace stackalign
