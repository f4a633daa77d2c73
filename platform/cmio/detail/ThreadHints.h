#pragma once

namespace orvello::cmio::detail {

// Names the calling thread (at most 15 characters are kept) and asks for the
// scheduling priority of user-interactive work, as the frame path's serial
// queues do. A refusal (no privilege to raise it) is fine: it is a hint.
void applyFrameThreadHints(const char* name);

} // namespace orvello::cmio::detail
