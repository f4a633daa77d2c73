#pragma once

namespace orvello {

// The threads the frame path runs on, whatever the number of cores: OpenCV's
// own parallel loops (its DNN layers among them) run on the calling thread,
// so no pool of OpenCV workers spins between the many small layers of the
// face and mask networks; rendering uses the renderer's two threads (the
// calling one and one helper, asleep while there is nothing to render); the
// person mask is computed on a queue of its own while the faces are found.
// Call once at start-up, before the first frame. Process-wide.
void applyFramePathThreadPolicy();

} // namespace orvello
