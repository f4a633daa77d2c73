#pragma once

namespace orvello::vision {

// How the stored picture is to be turned to show it upright; the values are
// the EXIF orientation codes. Results are given in the coordinates of the
// upright picture.
enum class Orientation {
    up = 1,            // as stored
    upMirrored = 2,    // mirrored left to right
    down = 3,          // turned by 180 degrees
    downMirrored = 4,  // mirrored top to bottom
    leftMirrored = 5,  // mirrored along the main diagonal
    right = 6,         // the top row is on the right: turn clockwise to show
    rightMirrored = 7, // mirrored along the other diagonal
    left = 8,          // the top row is on the left: turn counterclockwise to show
};

} // namespace orvello::vision
