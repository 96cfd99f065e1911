// SPDX-License-Identifier: Apache-2.0
// The report's JSON text: numbers as the tool computed them, every float exactly, and zero as 0
// whatever its sign (a turn of none gives -0 in a transform).
#include "run_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <regex>

namespace stackalign {
namespace {

using json = nlohmann::json;

TEST(ReportJson, ZeroIsWrittenWithoutASign) {
    RunReport report;
    FrameReport& frame = report.frames.emplace_back();
    frame.input = "p1.png";
    frame.pairTransform = (cv::Mat_<float>(2, 3) << 0.999961317f, -0.0f, -0.00161306758f, 0.0f, 0.999961317f, -0.0f);
    frame.transform = frame.pairTransform.clone();
    frame.residual = -0.0;
    PairReport& pair = report.pairs.emplace_back();
    pair.transform = frame.pairTransform.clone();
    pair.residual = -0.0;
    const std::string text = reportJson(report);
    EXPECT_FALSE(std::regex_search(text, std::regex("-0([^.0-9]|$)"))) << text;
    const json parsed = json::parse(text);
    const json& transform = parsed.at("frames")[0].at("transform");
    EXPECT_EQ(transform, json::parse("[[0.999961317, 0, -0.00161306758], [0, 0.999961317, 0]]"));
    EXPECT_FALSE(std::signbit(transform[0][1].get<double>()));
    EXPECT_EQ(parsed.at("pairs")[0].at("residual"), 0);
}

}  // namespace
}  // namespace stackalign
