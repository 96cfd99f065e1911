#include "focus_stack_generator.h"

#include <stdexcept>

namespace synth {
std::vector<FrameTruth> focusStackTruths(const FocusStackSettings&) { throw std::logic_error("todo"); }
cv::Mat renderFocusFrame(const FocusStackSettings&, int) { throw std::logic_error("todo"); }
FocusStack generateFocusStack(const FocusStackSettings&) { throw std::logic_error("todo"); }
std::vector<std::string> writeFocusStack(const FocusStackSettings&, const std::string&, const std::string&, int) { throw std::logic_error("todo"); }
std::vector<FrameTruth> readTruthFile(const std::string&) { throw std::logic_error("todo"); }
double cornerError(const FrameTruth&, const cv::Mat&, cv::Size) { throw std::logic_error("todo"); }
}  // namespace synth
