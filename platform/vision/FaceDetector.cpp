/*
 * Finds faces by running a 128 × 128 network on a letterboxed copy of the image and turning its
 * raw outputs into boxes and keypoints. detect() shrinks the picture into a black square,
 * fillInputPlanes() converts it to float planes, and decode() combines each prediction with its
 * anchor and passes the survivors to suppress(). Up to that point coordinates are fractions of the
 * model's square; detect() then maps them back to image pixels. load() checks the tensor sizes
 * once, and the later raw pointer reads depend on that check.
 */
#include "vision/FaceDetector.h"

#include "vision/AreaReduction.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace orvello::vision {

namespace {

// Equals the grids built in anchors(): 16 × 16 cells × 2 plus 8 × 8 cells × 6, or 512 + 384. A
// change to one needs the same change to the other.
constexpr int kAnchorCount = 896;
// Four box values (centre x and y, width, height) followed by six keypoints of two values each.
constexpr int kRegressorWidth = 16;
constexpr float kInputSize = 128.0f;

float sigmoid(float x)
{
    // A logit of 0 gives exactly 0.5, which decode() still keeps because it drops only scores
    // below kMinScore.
    return 1.0f / (1.0f + std::exp(-std::clamp(x, -100.0f, 100.0f)));
}

// Intersection over union. Two equal boxes shifted by half their width share 0.5 of a united 1.5,
// giving 0.33, just above the merging limit of 0.3. Two empty boxes give 0 instead of a division
// by zero.
float overlap(const cv::Rect2f& a, const cv::Rect2f& b)
{
    const float intersection = (a & b).area();
    const float united = a.area() + b.area() - intersection;
    return united > 0 ? intersection / united : 0.0f;
}

} // namespace

// The image is not resized here: it must have four bytes per pixel and be at least as large as the
// network's input. The fourth byte is ignored.
void fillInputPlanes(NeuralNetwork& network, const cv::Mat& image, bool isBgr, float scale,
                     float offset)
{
    const int width = network.inputWidth(), height = network.inputHeight();
    float* red = network.inputPlane(0).ptr<float>();
    float* green = network.inputPlane(1).ptr<float>();
    float* blue = network.inputPlane(2).ptr<float>();
    const int redIndex = isBgr ? 2 : 0, blueIndex = isBgr ? 0 : 2;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = image.ptr<std::uint8_t>(y);
        // The output planes are indexed as one unbroken run of floats, while the image is
        // addressed row by row and so may have padding between rows.
        const std::size_t base = std::size_t(y) * width;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* pixel = row + 4 * x;
            red[base + x] = pixel[redIndex] * scale + offset;
            green[base + x] = pixel[1] * scale + offset;
            blue[base + x] = pixel[blueIndex] * scale + offset;
        }
    }
}

const std::vector<FaceDetector::Anchor>& FaceDetector::anchors()
{
    // SSD anchors with fixed size: layers with strides 8, 16, 16, 16; the
    // three stride-16 layers share one grid. Two anchors per layer and cell
    // (aspect ratio 1 and the interpolated scale), all centred on the cell.
    static const std::vector<Anchor> table = [] {
        std::vector<Anchor> anchors;
        anchors.reserve(kAnchorCount);
        struct Grid {
            int stride;
            int anchorsPerCell;
        };
        // The order is part of the contract: anchor i belongs to row i of the model's outputs, so
        // going row by row, then by column, then by anchor within the cell must not change. The
        // first two anchors both lie at 0.5 / 16 = 0.03125 in x and y.
        for (const Grid grid : {Grid{8, 2}, Grid{16, 6}}) {
            const int cells = int(std::ceil(kInputSize / float(grid.stride)));
            for (int y = 0; y < cells; ++y) {
                for (int x = 0; x < cells; ++x) {
                    for (int i = 0; i < grid.anchorsPerCell; ++i) {
                        anchors.push_back(
                            {(float(x) + 0.5f) / float(cells), (float(y) + 0.5f) / float(cells)});
                    }
                }
            }
        }
        return anchors;
    }();
    return table;
}

std::unique_ptr<FaceDetector> FaceDetector::load(const std::filesystem::path& path,
                                                 std::string& error)
{
    auto network = NeuralNetwork::load(path, error);
    if (!network) {
        return nullptr;
    }
    const auto& shapes = network->outputShapes();
    // decode() reads both outputs through bare pointers without knowing their length, so a model
    // with other sizes must be turned away here. The order counts as well: regressors first,
    // scores second.
    if (network->inputWidth() != 128 || network->inputHeight() != 128 ||
        network->inputChannels() != 3 || shapes.size() != 2 ||
        elementCount(shapes[0]) != kAnchorCount * kRegressorWidth ||
        elementCount(shapes[1]) != kAnchorCount) {
        error = "not a short-range face detection model (unexpected input or outputs)";
        return nullptr;
    }
    return std::unique_ptr<FaceDetector>(new FaceDetector(std::move(network)));
}

FaceDetector::FaceDetector(std::unique_ptr<NeuralNetwork> network) : network_(std::move(network))
{
}

std::vector<FaceDetection> FaceDetector::decode(const float* regressors, const float* logits)
{
    const auto& anchorTable = anchors();
    std::vector<FaceDetection> detections;
    for (int i = 0; i < kAnchorCount; ++i) {
        const float score = sigmoid(logits[i]);
        if (score < kMinScore) {
            continue;
        }
        const float* raw = regressors + std::size_t(i) * kRegressorWidth;
        const Anchor anchor = anchorTable[std::size_t(i)];
        // Raw values are offsets in model pixels from the anchor: 12.8 moves the centre by 0.1 of
        // the input's width. Width and height are sizes and take no anchor.
        const float centerX = raw[0] / kInputSize + anchor.x;
        const float centerY = raw[1] / kInputSize + anchor.y;
        const float width = raw[2] / kInputSize;
        const float height = raw[3] / kInputSize;
        // Written as negated comparisons so that a NaN size is rejected along with zero and
        // negative ones.
        if (!(width > 0) || !(height > 0) || !std::isfinite(centerX) || !std::isfinite(centerY)) {
            continue;
        }
        FaceDetection detection;
        detection.box = cv::Rect2f(centerX - width / 2, centerY - height / 2, width, height);
        for (int k = 0; k < 6; ++k) {
            detection.keypoints[std::size_t(k)] = cv::Point2f(
                raw[4 + 2 * k] / kInputSize + anchor.x, raw[5 + 2 * k] / kInputSize + anchor.y);
        }
        detection.score = score;
        detections.push_back(detection);
    }
    return suppress(std::move(detections));
}

std::vector<FaceDetection> FaceDetector::suppress(std::vector<FaceDetection> detections)
{
    // Weighted suppression: each cluster of overlapping predictions becomes
    // one face whose box and keypoints are the score-weighted mean of the
    // cluster, with the best score of the cluster.
    std::stable_sort(
        detections.begin(), detections.end(),
        [](const FaceDetection& a, const FaceDetection& b) { return a.score > b.score; });
    std::vector<FaceDetection> faces;
    std::vector<bool> used(detections.size(), false);
    for (std::size_t i = 0; i < detections.size(); ++i) {
        if (used[i]) {
            continue;
        }
        const FaceDetection& best = detections[i];
        double total = 0, x = 0, y = 0, w = 0, h = 0;
        std::array<cv::Point2d, 6> keypoints{};
        // Starting at i puts the best prediction into its own cluster. Others are compared with
        // that box, not with the growing mean, so a cluster cannot drift along a chain of
        // overlaps.
        for (std::size_t j = i; j < detections.size(); ++j) {
            if (used[j] || overlap(best.box, detections[j].box) <= kMinSuppressionOverlap) {
                continue;
            }
            used[j] = true;
            const FaceDetection& member = detections[j];
            const double weight = member.score;
            total += weight;
            // Two members with scores 0.9 and 0.6 at x = 0.10 and 0.20 give (0.09 + 0.12) / 1.5 =
            // 0.14, nearer to the stronger one.
            x += weight * member.box.x;
            y += weight * member.box.y;
            w += weight * member.box.width;
            h += weight * member.box.height;
            for (std::size_t k = 0; k < keypoints.size(); ++k) {
                keypoints[k] += weight * cv::Point2d(member.keypoints[k]);
            }
        }
        FaceDetection face = best;
        // A box without area does not overlap even itself, which leaves its cluster empty; the
        // prediction is then kept as it was.
        if (total > 0) {
            face.box =
                cv::Rect2f(float(x / total), float(y / total), float(w / total), float(h / total));
            for (std::size_t k = 0; k < keypoints.size(); ++k) {
                face.keypoints[k] = cv::Point2f(keypoints[k] / total);
            }
        }
        faces.push_back(face);
    }
    return faces;
}

std::vector<FaceDetection> FaceDetector::detect(const cv::Mat& bgra)
{
    // Kept for the whole call, because the image buffers and outputs_ are members that each call
    // overwrites.
    const auto use = useChecker_.use();
    if (bgra.empty() || bgra.type() != CV_8UC4) {
        return {};
    }
    // Letterbox: scale the longer side to 128 and centre the picture.
    const float scale = kInputSize / float(std::max(bgra.cols, bgra.rows));
    // A 1920 × 1080 image becomes 128 × 72 with 28 black rows above and below. The lower bound
    // serves very thin images: a width of 1 beside a height of 1000 would round to 0.
    const int width = std::clamp(int(std::lround(bgra.cols * scale)), 1, 128);
    const int height = std::clamp(int(std::lround(bgra.rows * scale)), 1, 128);
    const int left = (128 - width) / 2, top = (128 - height) / 2;
    letterboxed_.create(128, 128, CV_8UC4);
    // The buffer is reused, so without clearing it the borders would show parts of an earlier
    // picture of another shape.
    letterboxed_.setTo(cv::Scalar::all(0));
    // This is a view into the square with the size and type already right, so reduceByArea()
    // writes in place instead of allocating a separate image.
    cv::Mat picture = letterboxed_(cv::Rect(left, top, width, height));
    reduceByArea(bgra, picture.size(), picture, reduced_);
    // Maps bytes 0 to 255 onto -1 to 1; the black borders become -1.
    fillInputPlanes(*network_, letterboxed_, true, 2.0f / 255.0f, -1.0f);
    if (!network_->run(outputs_)) {
        return {};
    }
    std::vector<FaceDetection> faces = decode(outputs_[0].ptr<float>(), outputs_[1].ptr<float>());

    // From the 0..1 square of the model input to image pixels.
    const float toImageX = kInputSize / (float(width) / float(bgra.cols));
    const float toImageY = kInputSize / (float(height) / float(bgra.rows));
    const float shiftX = float(left) / kInputSize, shiftY = float(top) / kInputSize;
    auto map = [&](cv::Point2f p) {
        return cv::Point2f((p.x - shiftX) * toImageX, (p.y - shiftY) * toImageY);
    };
    for (FaceDetection& face : faces) {
        // Results are not clipped, so a face at the edge can have a box or keypoints outside the
        // image.
        const cv::Point2f topLeft = map(face.box.tl()), bottomRight = map(face.box.br());
        face.box = cv::Rect2f(topLeft, bottomRight);
        for (cv::Point2f& keypoint : face.keypoints) {
            keypoint = map(keypoint);
        }
    }
    return faces;
}

} // namespace orvello::vision
