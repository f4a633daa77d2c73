#include "cmio/PropertyState.h"

namespace orvello::cmio {

// Out of line: an inlined variant move trips GCC's maybe-uninitialized
// analysis in callers built with sanitizers.
PropertyState::PropertyState(PropertyValue value) : value_(std::move(value))
{
}

} // namespace orvello::cmio
