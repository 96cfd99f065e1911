#include "description.h"
namespace stackalign {
cv::Mat computeBriefDescriptors(const cv::Mat&, KeyPointList&) { return cv::Mat(0, kBriefBytes, CV_8U); }
DescriptorMatrix computeDescriptors(cv::Mat, KeyPointList) { return cv::Mat(0, kBriefBytes, CV_8U); }
}
