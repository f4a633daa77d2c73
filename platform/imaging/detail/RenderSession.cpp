/*
 * Finds the nodes that a render graph reaches more than once, and keeps rendered tiles to be
 * looked up by node and region. The constructor makes the session current for its thread and the
 * destructor puts the previous one back, so nested sessions must end in reverse order.
 */
#include "imaging/detail/RenderSession.h"

namespace orvello::imaging::detail {

namespace {
thread_local RenderSession* currentSession = nullptr;
} // namespace

RenderSession::RenderSession(const ImageNode& root) : previous_(currentSession)
{
    // A node reached along two paths is read twice.
    std::unordered_set<const ImageNode*> seen;
    std::vector<const ImageNode*> pending{&root};
    while (!pending.empty()) {
        const ImageNode* node = pending.back();
        pending.pop_back();
        if (!seen.insert(node).second) {
            // Its inputs were queued on the first visit. If A and B both read C and C reads D, C
            // is shared but D is not.
            shared_.insert(node);
            continue;
        }
        for (const NodeRef& input : node->inputs()) {
            pending.push_back(input.get());
        }
    }
    currentSession = this;
}

RenderSession::~RenderSession()
{
    currentSession = previous_;
}

RenderSession* RenderSession::current()
{
    return currentSession;
}

std::optional<Tile> RenderSession::find(const ImageNode& node, const PixelRect& region) const
{
    const auto it = kept_.find(&node);
    if (it == kept_.end()) {
        return std::nullopt;
    }
    for (const Kept& kept : it->second) {
        if (kept.region.contains(region)) {
            return Tile{subTile(kept.pixels, kept.region, region), true};
        }
    }
    return std::nullopt;
}

void RenderSession::keep(const ImageNode& node, const PixelRect& region, const cv::Mat& pixels)
{
    kept_[&node].push_back({region, pixels});
}

} // namespace orvello::imaging::detail
