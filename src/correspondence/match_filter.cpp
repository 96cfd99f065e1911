#include "match_filter.h"
namespace stackalign {
int positionRadiusFor(int workingColumns) { return workingColumns / kRadiusDivisor; }
bool matchLess(const cv::DMatch&, const cv::DMatch&) { return false; }
void filterMatches(MatchList&, const KeyPointList&, const KeyPointList&, int) {}
}
