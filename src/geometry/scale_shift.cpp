#include "scale_shift.h"
namespace stackalign {
int inlierThresholdFor(int workingRows) { return workingRows / 2000 + 1; }
ScaleShift fitScaleShift(const PointList&, const PointList&) { return {}; }
cv::Mat makeScaledInverse(float, float, float, int) { return {}; }
cv::Mat makeRightHandSide(const PointList&, const PointList&) { return {}; }
ScaleShift ransacScaleShift(const PointList&, const PointList&, int, bool* found) { if (found) *found = false; return (cv::Mat_<float>(3, 1) << 1, 0, 0); }
cv::Mat estimateScaleShift(const MatchList&, const KeyPointList&, const KeyPointList&, int, bool* found) { if (found) *found = false; return (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0); }
}
