#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvello::sheet {

// What the face check found in one picture, in fractions of its width.
struct FaceFinding {
    bool isFound = false;
    double centreX = 0;
    double width = 0;
};

// A face is framed when the check finds one at least this wide.
inline constexpr double kFramedFaceWidth = 0.08;

bool isFramed(const FaceFinding& face);

// The moments of the scene the sheet shows, in seconds: each movement of the
// demo camera's loop at least once, away from the instants where it changes.
const std::vector<double>& sheetMoments();

// One frame of Orvello Camera as the sheet sees it.
struct SheetFrame {
    std::uint64_t receivedNanoseconds = 0; // host clock
    FaceFinding outputFace;
};

// The latency from the demo camera's picture to this reader, from the
// scene's jump (a large step of the face in one frame): the jump happens at
// the host time jumpNanoseconds, and the first frame that shows it is the
// first frame after that moment whose face leaves the picture or steps by a
// tenth of its width. Nothing when no frame shows it within 1.5 s.
std::optional<std::int64_t> latencyFromJump(const std::vector<SheetFrame>& frames,
                                            std::uint64_t jumpNanoseconds);

// Of the frames' scene times (seconds in the loop, nothing for a frame
// before the scene), the frame nearest each moment, for the moments that
// some frame shows within the tolerance; in the order of the moments.
struct ChosenPair {
    double moment = 0;
    std::size_t frame = 0;
};
std::vector<ChosenPair> choosePairs(const std::vector<std::optional<double>>& sceneSeconds,
                                    const std::vector<double>& moments, double loopSeconds,
                                    double toleranceSeconds);

// One pair of the sheet.
struct SheetPair {
    double sceneSeconds = 0;
    std::string movement;
    cv::Mat input;  // BGRA, the demo camera's picture
    cv::Mat output; // BGRA, what Orvello Camera showed, the same size
    FaceFinding inputFace;
    FaceFinding outputFace;
};

// The sheet: a title, the figures, then the pairs two to a row, each input
// beside its output, captioned with its time and what the check found.
cv::Mat composeSheet(const std::vector<SheetPair>& pairs, const std::vector<std::string>& heading);

} // namespace orvello::sheet
