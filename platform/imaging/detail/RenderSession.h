#pragma once

#include "imaging/detail/ImageNode.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvello::imaging::detail {

// The state of one render call: which steps of the recipe several others
// read (the eye-lifted frame is both the sharp person and, blurred, the
// background), and the pixels rendered of those so far, so that each is
// rendered once. A consumer asking for a part of what is kept gets a view.
//
// Thread-bound: made by RenderContext on the rendering thread, which
// becomes the session of that thread until it is destroyed. Nodes render
// their inputs on that thread only (their worker threads do pixel work).
class RenderSession {
public:
    explicit RenderSession(const ImageNode& root);
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

    // The session of the calling thread, if a render is under way on it.
    static RenderSession* current();

    bool isShared(const ImageNode& node) const { return shared_.count(&node) != 0; }
    // Pixels of `region` kept for `node`, as a shared view; nothing if no
    // kept tile covers the region.
    std::optional<Tile> find(const ImageNode& node, const PixelRect& region) const;
    void keep(const ImageNode& node, const PixelRect& region, const cv::Mat& pixels);

private:
    struct Kept {
        PixelRect region;
        cv::Mat pixels;
    };

    std::unordered_set<const ImageNode*> shared_;
    std::unordered_map<const ImageNode*, std::vector<Kept>> kept_;
    RenderSession* previous_;
};

} // namespace orvello::imaging::detail
