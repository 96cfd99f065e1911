#include "chaining.h"
namespace stackalign {
Transform identityTransform() { return (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0); }
Transform composeTransform(const cv::Mat&, const Transform& previous, float) { return previous.clone(); }
cv::Mat warpToReference(const cv::Mat& image, const Transform&, cv::Size) { return image.clone(); }
}
