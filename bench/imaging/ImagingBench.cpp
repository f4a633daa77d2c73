// Frame-path timings of the imaging stand-in at 1080p: blur, colour,
// crop + scale + mirror into a pixel buffer, the preview bitmap and, when
// built with the pipeline, the effects renderer's stages. Prints p50, p95
// and the mean per case, in milliseconds.
//
//   orvello-imaging-bench [--threads N] [--frames N] [--only TEXT]
//
// --threads sets OpenCV's worker threads (default 2, the frame budget's
// machine); --only runs the cases whose name contains TEXT. The figures
// depend on the machine; nproc is printed with them.
#include "imaging/AffineTransform.h"
#include "imaging/FilterParameters.h"
#include "imaging/Image.h"
#include "imaging/RenderContext.h"
#include "media/PixelBuffer.h"

#ifdef ORVELLO_BENCH_RENDERER
#include "foundation/Bundle.h"
#include "pipeline/VideoEffects.h"
#include "pipeline/VideoEffectsRenderer.h"
#include "vision/FaceObservation.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace orvello;
using namespace orvello::imaging;

namespace {

// Source frame, output buffer and framing maths share this size, so a crop scaled back up to it
// fills the output exactly.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Timed runs per case. main() keeps it at 10 or more, so report() has at least ten samples to
// index.
int frames = 120;
// Points into argv, which lives as long as the program; null runs all the cases.
const char* only = nullptr;

// Times one case: body runs unmeasured a few times, then `frames` times with a clock reading on
// either side of each run. Whatever body does is counted, so set-up that should stay out of the
// figures must happen before the call.
void report(const char* name, const std::function<void()>& body)
{
    // The match is case-sensitive, and an empty TEXT matches each name.
    if (only != nullptr && std::strstr(name, only) == nullptr) {
        return;
    }
    // These runs are not timed; they let first-use costs such as allocations and cold caches pass
    // before the samples start.
    for (int i = 0; i < 5; ++i) {
        body();
    }
    std::vector<double> times;
    times.reserve(frames);
    for (int i = 0; i < frames; ++i) {
        // steady_clock never goes backwards, so a change of the system time cannot distort a
        // sample.
        const auto start = std::chrono::steady_clock::now();
        body();
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // The percentiles below are read by position, so the samples must be in ascending order.
    std::sort(times.begin(), times.end());
    double total = 0;
    for (double t : times) {
        total += t;
    }
    // Multiplying before dividing keeps the integer index exact: 120 samples give index 60 for p50
    // and 114 for p95. With the minimum of 10 samples p95 is index 9, the slowest run.
    std::printf("%-52s p50 %7.2f ms  p95 %7.2f ms  mean %7.2f ms\n", name, times[times.size() / 2],
                times[times.size() * 95 / 100], total / times.size());
}

// A camera-like frame: smooth shading, edges and noise.
media::PixelBufferRef makeFrame()
{
    auto buffer = media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat32BGRA);
    // A header over the buffer's own memory, not a copy, so drawing here fills the buffer. The row
    // stride is passed because rows may be longer than kWidth * 4 bytes.
    cv::Mat pixels(kHeight, kWidth, CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
    // The fixed seed gives the same picture on each run of a build, which keeps the timings
    // comparable.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> level(0, 255), x(0, kWidth - 1), y(0, kHeight - 1),
        size(10, 300);
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            // The bytes are in BGRA order: blue rises from left to right, green from top to
            // bottom, red stays at 120. Column 960 gets 960 * 255 / 1920 = 127, and the last
            // column 254, so the cast never overflows.
            pixels.at<cv::Vec4b>(row, column) = {static_cast<std::uint8_t>(column * 255 / kWidth),
                                                 static_cast<std::uint8_t>(row * 255 / kHeight),
                                                 120, 255};
        }
    }
    // The filled rectangles add hard edges over the gradient. One that starts near the right or
    // bottom border runs past it, and OpenCV clips it.
    for (int i = 0; i < 200; ++i) {
        cv::rectangle(pixels, cv::Rect(x(random), y(random), size(random), size(random)),
                      cv::Scalar(level(random), level(random), level(random), 255), cv::FILLED);
    }
    return buffer;
}

media::PixelBufferRef makeMask()
{
    // 256 x 144 has the same 16:9 shape as the frame, so one factor of 7.5 fits both axes when the
    // blur stage enlarges it.
    auto mask = media::PixelBuffer::create(256, 144, media::kPixelFormatOneComponent8);
    cv::Mat pixels(144, 256, CV_8UC1, mask->baseAddress(), mask->bytesPerRow());
    // The ellipse writes only its own pixels, so the rest has to be set to 0 first.
    pixels.setTo(0);
    // Half-axes of 60 and 80 around (128, 100) cover columns 68 to 188 and rows from 20 on; the
    // lower part is cut off at the bottom edge, row 143.
    cv::ellipse(pixels, cv::Point(128, 100), cv::Size(60, 80), 0, 0, 360, cv::Scalar(255),
                cv::FILLED);
    return mask;
}

// Crop (zoom 1.6 around the middle), translate, scale to 1920 x 1080, mirror.
Image framed(const Image& image, bool mirrored)
{
    const double width = kWidth / 1.6, height = kHeight / 1.6;
    // The crop is 1200 x 675 at (397.3, 190.8), well inside the frame. The fractional origin keeps
    // the sampling off whole pixels.
    const Rect crop{(kWidth - width) / 2 + 37.3, (kHeight - height) / 2 - 11.7, width, height};
    // The steps apply in the order written: x = 397.3 moves to 0 and stays there, x = 1597.3 moves
    // to 1200 and is scaled by 1.6 to 1920. Scaling before the shift would need a shift 1.6 times
    // as large.
    Image out =
        image.croppedTo(crop)
            .transformed(AffineTransform::translation(-crop.x, -crop.y))
            .transformed(AffineTransform::scale(kWidth / crop.width, kHeight / crop.height));
    if (mirrored) {
        // Shifting left by the width and then negating x maps x to 1920 - x, so the picture lands
        // on 0 to 1920 again. The flip alone would leave it at negative x, outside the output.
        out = out.transformed(AffineTransform::translation(-kWidth, 0))
                  .transformed(AffineTransform::scale(-1, 1));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int threads = 2;
    // The bound guarantees a value after each flag; a flag in last place is ignored, as are
    // unknown words.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0) {
            // atoi gives 0 for text that is not a number, so such a value ends up as 1 thread;
            // --frames ends up at 10 in the same way.
            threads = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--frames") == 0) {
            frames = std::max(10, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        }
    }
    cv::setNumThreads(threads);
    std::printf("orvello imaging bench: %d x %d, OpenCV threads %d, nproc %u, %d frames per case\n",
                kWidth, kHeight, threads, std::thread::hardware_concurrency(), frames);

    // Inputs, output buffer and render context are made once and shared by the cases, so their
    // creation is not in the figures.
    const media::PixelBufferRef frame = makeFrame();
    const media::PixelBufferRef mask = makeMask();
    const media::PixelBufferRef output =
        media::PixelBuffer::create(kWidth, kHeight, media::kPixelFormat32BGRA);
    const RenderContext context;
    const Image image(frame);

    // framed() is called inside the body, so building the image chain is timed together with
    // rendering it.
    report("crop + scale + render (tracking only)",
           [&] { context.render(framed(image, false), *output); });
    report("crop + scale + mirror + render", [&] { context.render(framed(image, true), *output); });
    // Reads what `output` holds at this point, so its content depends on which cases ran before.
    report("preview bitmap of the output", [&] {
        context.createBitmap(Image(output), Rect{0, 0, kWidth, kHeight});
    });
    // The clamp gives the blur pixels to read beyond the border, so the edges do not fade; the
    // crop brings the extent back to the frame's.
    report("blur sigma 40, full frame", [&] {
        context.render(image.clampedToExtent().gaussianBlurred(40).croppedTo(image.extent()),
                       *output);
    });
    report("blur sigma 3, full frame", [&] {
        context.render(image.clampedToExtent().gaussianBlurred(3).croppedTo(image.extent()),
                       *output);
    });
    // Rebuilds mask, background and blend on each call, so the cases that use it pay for the whole
    // stage each time.
    const auto blurStage = [&] {
        // The blur follows the enlargement, so its sigma counts frame pixels: 1.5 there is 0.2 of
        // a mask pixel.
        const Image maskImage =
            Image(mask)
                .transformed(AffineTransform::scale(kWidth / 256.0, kHeight / 144.0))
                .clampedToExtent()
                .gaussianBlurred(1.5)
                .croppedTo(image.extent());
        const Image background =
            image.clampedToExtent().gaussianBlurred(40).croppedTo(image.extent());
        // The sharp image is the input; as with Core Image's filter of this name, it shows where
        // the mask is white and the background where it is black.
        return *image.applyingFilter("CIBlendWithMask",
                                     {{std::string(kInputBackgroundImageKey), background},
                                      {std::string(kInputMaskImageKey), maskImage}});
    };
    report("background blur (mask, sigma 40), full frame",
           [&] { context.render(blurStage(), *output); });
    report("background blur, then crop + scale + render",
           [&] { context.render(framed(blurStage(), false), *output); });
    // Each value differs from the filter's neutral setting (0, 1 and 1), so the case has real work
    // to do.
    const FilterParameters controls{{std::string(kInputBrightnessKey), 0.1},
                                    {std::string(kInputContrastKey), 1.2},
                                    {std::string(kInputSaturationKey), 1.3}};
    // The first component is the colour temperature and the second the tint; only the temperature
    // differs between the two.
    const FilterParameters warmth{{std::string(kInputNeutralKey), Vector(6500, 0)},
                                  {std::string(kInputTargetNeutralKey), Vector(5500, 0)}};
    report("colour controls, full frame",
           [&] { context.render(*image.applyingFilter("CIColorControls", controls), *output); });
    report("temperature and tint, full frame",
           [&] { context.render(*image.applyingFilter("CITemperatureAndTint", warmth), *output); });
    report("colour controls + temperature, crop + scale", [&] {
        const Image coloured = *image.applyingFilter("CIColorControls", controls)
                                    ->applyingFilter("CITemperatureAndTint", warmth);
        context.render(framed(coloured, false), *output);
    });

#ifdef ORVELLO_BENCH_RENDERER
    {
        VideoEffectsRenderer renderer;
        vision::FaceObservation face;
        face.boundingBox = {0.40, 0.35, 0.2, 0.35};
        // Builds an eye outline of 16 points on an ellipse around (cx, cy), in fractions of the
        // picture. Point 0 is at cx + 0.016 and point 4 at cy + 0.011; the first point is not
        // repeated at the end.
        const auto eye = [](double cx, double cy) {
            std::vector<Point> points;
            for (int i = 0; i < 16; ++i) {
                const double angle = 2 * M_PI * i / 16;
                points.push_back({(cx + 0.016 * std::cos(angle)), (cy + 0.011 * std::sin(angle))});
            }
            return vision::FaceLandmarkRegion2D(points);
        };
        vision::FaceLandmarks2D landmarks;
        landmarks.leftEye = eye(0.54, 0.58);
        landmarks.rightEye = eye(0.46, 0.58);
        face.landmarks = landmarks;
        face.yaw = 0.0;
        face.roll = 0.0;
        VideoEffects effects;
        // The cases below call the stages directly: the blur is handed only blurStrength, while
        // the colour stage gets the whole struct.
        effects.isBackgroundBlurEnabled = true;
        effects.blurStrength = 1.0;
        effects.isEyeContactEnabled = true;
        effects.brightness = 0.05;
        effects.warmth = 0.3;
        std::printf("eye-lift kernel %s\n", renderer.hasEyeKernel() ? "loaded" : "missing");
        report("renderer: eye lift, crop + scale + render", [&] {
            Image out = renderer.applyEyeContact(image, face, 0.5);
            context.render(framed(out, false), *output);
        });
        // Face and mask describe the unframed picture, so the stages that use them come before
        // framed(). Cropping or mirroring first would put both out of place.
        report("renderer: all effects, crop + scale + mirror + render", [&] {
            Image out = renderer.applyEyeContact(image, face, 0.5);
            out = renderer.applyBackgroundBlur(out, mask, effects.blurStrength);
            out = renderer.applyColorAdjustments(out, effects);
            context.render(framed(out, true), *output);
        });
        // Repeats the case above and adds the bitmap, so the difference between the two is the
        // cost of the preview.
        report("renderer: all effects + preview bitmap", [&] {
            Image out = renderer.applyEyeContact(image, face, 0.5);
            out = renderer.applyBackgroundBlur(out, mask, effects.blurStrength);
            out = renderer.applyColorAdjustments(out, effects);
            context.render(framed(out, true), *output);
            context.createBitmap(Image(output), Rect{0, 0, kWidth, kHeight});
        });
    }
#endif
    return 0;
}
