// SPDX-License-Identifier: Apache-2.0
#include "report_facts.h"

#include <opencv2/imgproc.hpp>

namespace testsupport {

using nlohmann::json;

// Reads two rows of three numbers. at() throws when one is missing, so a malformed report fails
// here instead of yielding zeros; extra elements are ignored.
cv::Matx23d matrixOf(const json& value) {
    cv::Matx23d m;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = value.at(r).at(c).get<double>();
    return m;
}

cv::Size sizeOf(const json& value) { return {value.at("width").get<int>(), value.at("height").get<int>()}; }

cv::Rect rectOf(const json& value) {
    return {value.at("x").get<int>(), value.at("y").get<int>(), value.at("width").get<int>(), value.at("height").get<int>()};
}

// Starts at kReal everywhere and keeps the minimum over the frames, so one frame that misses a
// pixel lowers it. No frames leave it all kReal.
cv::Mat realShare(const json& frames, cv::Size reference) {
    cv::Mat share(reference, CV_8U, cv::Scalar(kReal));
    for (const json& frame : frames) {
        cv::Mat warped;
        // The transform maps frame to reference; warpAffine inverts it itself. Interpolating
        // against the 0 border gives in-between values along a frame's edge.
        cv::warpAffine(cv::Mat(sizeOf(frame.at("size")), CV_8U, cv::Scalar(kReal)), warped,
                       cv::Mat(matrixOf(frame.at("transform"))), reference, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(0));
        share = cv::min(share, warped);
    }
    return share;
}

double lowestIn(const cv::Mat& share, const cv::Rect& area) {
    double lowest = 0;
    // The area is clipped first, since a region reaching outside the matrix would throw.
    cv::minMaxLoc(share(area & cv::Rect({0, 0}, share.size())), &lowest);
    return lowest;
}

// Candidates are one pixel thick: left, right, above, below. br() is exclusive, so it already
// names the first column or row beyond. An area at (0, 0) loses its left and upper strips.
std::vector<cv::Rect> stripsAround(const cv::Rect& area, const cv::Rect& frame) {
    std::vector<cv::Rect> strips;
    for (const cv::Rect& beyond : {cv::Rect(area.x - 1, area.y, 1, area.height), cv::Rect(area.br().x, area.y, 1, area.height),
                                   cv::Rect(area.x, area.y - 1, area.width, 1), cv::Rect(area.x, area.br().y, area.width, 1)})
        if ((beyond & frame) == beyond) strips.push_back(beyond);
    return strips;
}

}  // namespace testsupport
