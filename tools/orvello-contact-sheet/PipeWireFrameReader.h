#pragma once

#include "foundation/Mutex.h"

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_hook;

namespace orvello::sheet {

// One frame as it arrived, reduced.
struct ReceivedFrame {
    // The host clock (CLOCK_MONOTONIC) when the frame reached this reader.
    std::uint64_t receivedNanoseconds = 0;
    int sourceWidth = 0;
    int sourceHeight = 0;
    cv::Mat picture; // BGRA, reduced to the reader's width
};

// Reads a video node through PipeWire as any program would: a capture
// stream linked to the node by its name (by the session manager), BGRA
// frames mapped from its buffers. Each frame is reduced as it arrives and
// kept; nothing is encoded while reading, so the reader keeps up with the
// camera.
//
// Created, started, stopped and destroyed on one thread; frames arrive on
// PipeWire's loop thread and are handed over under the frame lock.
class PipeWireFrameReader {
public:
    // pictureWidth: the width frames are reduced to (the height keeps the
    // frame's shape).
    PipeWireFrameReader(std::string nodeName, int pictureWidth);
    ~PipeWireFrameReader();
    PipeWireFrameReader(const PipeWireFrameReader&) = delete;
    PipeWireFrameReader& operator=(const PipeWireFrameReader&) = delete;

    // False, with the reason in *error, when PipeWire cannot be reached.
    bool start(std::string* error);
    void stop();

    // The frames that arrived so far; they are no longer kept here.
    std::vector<ReceivedFrame> takeFrames();
    std::size_t frameCount() const;
    // What went wrong on the stream, empty while nothing did.
    std::string streamError() const;

private:
    struct Callbacks; // PipeWire's stream events, on the loop thread

    std::string nodeName_;
    int pictureWidth_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::unique_ptr<spa_hook> streamListener_;
    int width_ = 0;  // loop thread
    int height_ = 0; // loop thread

    mutable Mutex frameMutex_;
    std::vector<ReceivedFrame> frames_ GUARDED_BY(frameMutex_);
    std::string streamError_ GUARDED_BY(frameMutex_);
};

} // namespace orvello::sheet
