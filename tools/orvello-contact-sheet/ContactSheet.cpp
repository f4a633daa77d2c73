#include "ContactSheet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>

namespace orvello::sheet {

bool isFramed(const FaceFinding& face)
{
    return face.isFound && face.width >= kFramedFaceWidth && face.centreX > 0 && face.centreX < 1;
}

const std::vector<double>& sheetMoments()
{
    // Drift, the jitter after the jump, on the way out, nobody, back in,
    // the second face, the drift back.
    static const std::vector<double> moments{1.0,  3.0,  5.0,  7.0,  9.0,  10.2,
                                             12.0, 14.5, 16.0, 18.0, 20.0, 22.5};
    return moments;
}

std::optional<std::int64_t> latencyFromJump(const std::vector<SheetFrame>& frames,
                                            std::uint64_t jumpNanoseconds)
{
    constexpr std::uint64_t kLongest = 1'500'000'000;
    constexpr double kStep = 0.1;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const SheetFrame& before = frames[i - 1];
        const SheetFrame& frame = frames[i];
        if (frame.receivedNanoseconds < jumpNanoseconds) {
            continue;
        }
        if (frame.receivedNanoseconds > jumpNanoseconds + kLongest) {
            break;
        }
        // The frame before must show the face where the jump starts from.
        if (!isFramed(before.outputFace)) {
            if (before.receivedNanoseconds < jumpNanoseconds) {
                return std::nullopt;
            }
            continue;
        }
        if (!isFramed(frame.outputFace) ||
            std::abs(frame.outputFace.centreX - before.outputFace.centreX) > kStep) {
            return std::int64_t(frame.receivedNanoseconds - jumpNanoseconds);
        }
    }
    return std::nullopt;
}

std::vector<ChosenPair> choosePairs(const std::vector<std::optional<double>>& sceneSeconds,
                                    const std::vector<double>& moments, double loopSeconds,
                                    double toleranceSeconds)
{
    std::vector<ChosenPair> pairs;
    for (const double moment : moments) {
        std::optional<std::size_t> nearest;
        double nearestDistance = 0;
        for (std::size_t i = 0; i < sceneSeconds.size(); ++i) {
            if (!sceneSeconds[i]) {
                continue;
            }
            const double along = std::abs(*sceneSeconds[i] - moment);
            const double distance = std::min(along, loopSeconds - along);
            if (!nearest || distance < nearestDistance) {
                nearest = i;
                nearestDistance = distance;
            }
        }
        if (nearest && nearestDistance <= toleranceSeconds) {
            pairs.push_back({moment, *nearest});
        }
    }
    return pairs;
}

namespace {

const cv::Scalar kPaper(250, 250, 250, 255);
const cv::Scalar kInk(40, 40, 40, 255);
const cv::Scalar kQuiet(110, 110, 110, 255);
const cv::Scalar kFound(60, 140, 40, 255);
const cv::Scalar kMissing(40, 40, 200, 255);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;

void write(cv::Mat& sheet, const std::string& text, cv::Point where, double scale,
           const cv::Scalar& colour, int thickness = 1)
{
    cv::putText(sheet, text, where, kFont, scale, colour, thickness, cv::LINE_AA);
}

int textWidth(const std::string& text, double scale, int thickness = 1)
{
    int baseline = 0;
    return cv::getTextSize(text, kFont, scale, thickness, &baseline).width;
}

// The text in lines no wider than the width, broken between words.
std::vector<std::string> wrap(const std::string& text, double scale, int width)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::string word =
            text.substr(start, space == std::string::npos ? space : space - start);
        const std::string longer = line.empty() ? word : line + " " + word;
        if (!line.empty() && textWidth(longer, scale) > width) {
            lines.push_back(line);
            line = "  " + word;
        } else {
            line = longer;
        }
        start = space == std::string::npos ? text.size() : space + 1;
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::string describe(const FaceFinding& face, bool isOutput)
{
    if (!face.isFound) {
        return "no face";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %.0f%% wide",
                  isOutput && isFramed(face) ? "framed face" : "face", face.width * 100);
    return text;
}

} // namespace

cv::Mat composeSheet(const std::vector<SheetPair>& pairs, const std::vector<std::string>& heading)
{
    constexpr int kMargin = 24;
    constexpr int kInnerGap = 6;
    constexpr int kPairGap = 32;
    constexpr int kCaption = 26;
    constexpr int kFinding = 22;
    constexpr int kRowGap = 14;
    constexpr int kColumns = 2;
    const int pictureWidth = pairs.empty() ? 320 : pairs.front().input.cols;
    const int pictureHeight = pairs.empty() ? 180 : pairs.front().input.rows;
    const int pairWidth = 2 * pictureWidth + kInnerGap;
    const int width = 2 * kMargin + kColumns * pairWidth + (kColumns - 1) * kPairGap;
    std::vector<std::string> headingLines;
    for (const auto& text : heading) {
        for (auto& line : wrap(text, 0.5, width - 2 * kMargin)) {
            headingLines.push_back(std::move(line));
        }
    }
    const int headingHeight = kMargin + 30 + int(headingLines.size()) * 22 + 30;
    const int rows = (int(pairs.size()) + kColumns - 1) / kColumns;
    const int rowHeight = kCaption + pictureHeight + kFinding + kRowGap;
    cv::Mat sheet(headingHeight + rows * rowHeight + kMargin, width, CV_8UC4, kPaper);

    int y = kMargin + 20;
    write(sheet, "Orvello: the demo camera beside Orvello Camera", {kMargin, y}, 0.75, kInk, 2);
    y += 10;
    for (const auto& line : headingLines) {
        y += 22;
        write(sheet, line, {kMargin, y}, 0.5, kInk);
    }
    y += 26;
    for (int column = 0; column < kColumns; ++column) {
        const int x = kMargin + column * (pairWidth + kPairGap);
        write(sheet, "demo camera (input)", {x, y}, 0.5, kQuiet);
        write(sheet, "Orvello Camera (output)", {x + pictureWidth + kInnerGap, y}, 0.5, kQuiet);
    }

    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const SheetPair& pair = pairs[i];
        const int x = kMargin + int(i % kColumns) * (pairWidth + kPairGap);
        const int top = headingHeight + int(i / kColumns) * rowHeight;
        char caption[96];
        std::snprintf(caption, sizeof(caption), "%.1f s", pair.sceneSeconds);
        write(sheet, caption, {x, top + 19}, 0.6, kInk, 2);
        write(sheet, pair.movement, {x + textWidth(caption, 0.6, 2) + 12, top + 19}, 0.5, kQuiet);
        const int pictureTop = top + kCaption;
        pair.input.copyTo(sheet(cv::Rect(x, pictureTop, pictureWidth, pictureHeight)));
        pair.output.copyTo(
            sheet(cv::Rect(x + pictureWidth + kInnerGap, pictureTop, pictureWidth, pictureHeight)));
        const int findingY = pictureTop + pictureHeight + 16;
        write(sheet, describe(pair.inputFace, false), {x, findingY}, 0.45,
              pair.inputFace.isFound ? kFound : kQuiet);
        const bool isMissed = pair.inputFace.isFound && !isFramed(pair.outputFace);
        write(sheet, describe(pair.outputFace, true), {x + pictureWidth + kInnerGap, findingY},
              0.45, isFramed(pair.outputFace) ? kFound : (isMissed ? kMissing : kQuiet));
    }
    return sheet;
}

} // namespace orvello::sheet
