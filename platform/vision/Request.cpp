/*
 * Defines the virtual destructor that concrete requests inherit from their base.
 */
#include "vision/Request.h"

namespace orvello::vision {

Request::~Request() = default;

} // namespace orvello::vision
