#pragma once

namespace orvello {

// Where OpenCV's own parallel loops (its DNN layers among them) run.
enum class FramePathOpenCvThreads {
    // On the thread that calls them, one after the other.
    callingThread,
    // On the renderer's two threads (the calling one and a helper that
    // sleeps on a condition variable), never a pool that spins.
    renderThreads,
};

// The threads the frame path runs on, whatever the number of cores: no pool
// of OpenCV workers spins between the many small layers of the face and mask
// networks; rendering uses the renderer's two threads (the calling one and
// one helper, asleep while there is nothing to render); the person mask is
// computed on a queue of its own while the faces are found.
// Call once at start-up, before the first frame and before other threads
// use OpenCV. Process-wide.
void applyFramePathThreadPolicy(
    FramePathOpenCvThreads openCvThreads = FramePathOpenCvThreads::callingThread);

} // namespace orvello
