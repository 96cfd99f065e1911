#include "detection.h"
namespace stackalign {
KeyPointList detectKeyPoints(const cv::Mat&, const DetectorSettings&) { return {}; }
}
