#include "pipewire/LibPipeWire.h"

#include <mutex>

namespace orvello::pipewire {

void ensurePipeWireInitialised()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const spa_pod* buildBufferParams(spa_pod_builder& builder, std::int32_t size, std::int32_t stride)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&builder, 4); // default
    spa_pod_builder_int(&builder, 2); // min
    spa_pod_builder_int(&builder, 8); // max
    spa_pod_builder_pop(&builder, &choice);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_blocks, 0);
    spa_pod_builder_int(&builder, 1);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_int(&builder, size);
    spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_stride, 0);
    spa_pod_builder_int(&builder, stride);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

const spa_pod* buildHeaderMetaParams(spa_pod_builder& builder)
{
    spa_pod_frame object;
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
    spa_pod_builder_id(&builder, SPA_META_Header);
    spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
    spa_pod_builder_int(&builder, std::int32_t(sizeof(spa_meta_header)));
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
}

std::uint32_t spaVideoFormatOf(NodePixelFormat pixelFormat)
{
    switch (pixelFormat) {
    case NodePixelFormat::Bgra:
        return SPA_VIDEO_FORMAT_BGRA;
    case NodePixelFormat::I420:
        return SPA_VIDEO_FORMAT_I420;
    case NodePixelFormat::Nv12:
        return SPA_VIDEO_FORMAT_NV12;
    case NodePixelFormat::Yuy2:
        return SPA_VIDEO_FORMAT_YUY2;
    }
    return SPA_VIDEO_FORMAT_UNKNOWN;
}

} // namespace orvello::pipewire
