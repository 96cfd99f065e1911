// Nearest-neighbour matching of binary descriptors between two neighbouring images:
// a FLANN matcher over an LSH index of the later image's descriptors, queried with the
// earlier image's descriptors; a fresh matcher for every pair.
#include "matching.h"

#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#include <algorithm>
#include <cstdint>

namespace stackalign {
namespace {

constexpr int kLshTableCount = 20;
constexpr int kLshKeyBits = 10;
constexpr int kLshMultiProbeLevel = 2;
constexpr int kSearchChecks = 32;
constexpr float kSearchEpsilon = 0.0f;
constexpr bool kSearchSorted = true;

// The LSH tables pick their hash bits with OpenCV's generator of the calling thread. Building
// each index from the same seed makes the matches of a pair the same whatever else the thread
// drew before and however many pairs are matched at once.
constexpr std::uint64_t kIndexSeed = 0x1f2e3d4c;

// A record the index delivers for a query row without any candidate names no key point.
bool hasNoCandidate(const cv::DMatch& match) { return match.queryIdx < 0 || match.trainIdx < 0; }

}  // namespace

MatchList matchDescriptors(const DescriptorMatrix& query, const DescriptorMatrix& train) {
    MatchList matches;
    // The matcher throws on an empty train matrix; a featureless image simply has no matches.
    if (query.rows == 0 || train.rows == 0) {
        return matches;
    }
    cv::Ptr<cv::flann::IndexParams> indexParams =
        cv::makePtr<cv::flann::LshIndexParams>(kLshTableCount, kLshKeyBits, kLshMultiProbeLevel);
    cv::Ptr<cv::flann::SearchParams> searchParams =
        cv::makePtr<cv::flann::SearchParams>(kSearchChecks, kSearchEpsilon, kSearchSorted);
    cv::FlannBasedMatcher matcher(indexParams, searchParams);
    matcher.add(std::vector<cv::Mat>{train});
    cv::theRNG() = cv::RNG(kIndexSeed);
    matcher.train();
    matcher.match(query, matches, std::vector<cv::Mat>{});
    matches.erase(std::remove_if(matches.begin(), matches.end(), hasNoCandidate), matches.end());
    return matches;
}

}  // namespace stackalign
