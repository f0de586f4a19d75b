#include "shell/pipewire_frame.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "shell/portal_data.h"

namespace pinlo {
namespace {

std::optional<FrameFormat> frame_format(spa_video_format format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return FrameFormat::Bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
      return FrameFormat::Rgbx;
    case SPA_VIDEO_FORMAT_BGRA:
      return FrameFormat::Bgra;
    case SPA_VIDEO_FORMAT_RGBA:
      return FrameFormat::Rgba;
    default:
      return std::nullopt;
  }
}

struct Grab {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_video_info_raw info{};
  std::optional<FrameFormat> format;
  PipeWireFrame frame;
  std::string error;
  bool done = false;

  void finish(std::string failure = {}) {
    if (done) return;
    done = true;
    error = std::move(failure);
    pw_main_loop_quit(loop);
  }
};

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* grab = static_cast<Grab*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    grab->finish(std::string("The screen stream failed: ") + (error ? error : "unknown error"));
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    grab->finish("The screen stream closed before it sent a frame.");
  }
}

// The format is settled: only buffers the process can read in place will do (no GPU buffers).
void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* grab = static_cast<Grab*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
      media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &grab->info) < 0) {
    grab->finish("The screen stream offered no raw video.");
    return;
  }
  grab->format = frame_format(grab->info.format);
  if (!grab->format) {
    grab->finish("The screen stream's pixel format is not supported.");
    return;
  }
  std::uint8_t buffer[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const int memory = (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr);
  const spa_pod* params[] = {
      static_cast<const spa_pod*>(
          spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                     SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(memory))),
      // Where in each buffer the picture lies: a window's stream is sized for the largest the
      // window may grow to, and the sender says which part the window fills.
      static_cast<const spa_pod*>(
          spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                     SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                     SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))))};
  pw_stream_update_params(grab->stream, params, 2);
}

void on_process(void* data) {
  auto* grab = static_cast<Grab*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(grab->stream);
  if (buffer == nullptr) return;
  spa_buffer* frame = buffer->buffer;
  if (!grab->done && grab->format && frame->n_datas > 0 && frame->datas[0].data != nullptr &&
      frame->datas[0].chunk != nullptr && frame->datas[0].chunk->size > 0 &&
      (frame->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0) {
    const spa_data& plane = frame->datas[0];
    const std::uint32_t offset = plane.chunk->offset % plane.maxsize;
    const auto stride = static_cast<std::size_t>(
        plane.chunk->stride > 0 ? plane.chunk->stride
                                : static_cast<std::int32_t>(grab->info.size.width * 4));
    FrameRegion region{0, 0, grab->info.size.width, grab->info.size.height};
    if (const auto* crop = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(frame, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      region = frame_picture_region(grab->info.size.width, grab->info.size.height,
                                    crop->region.position.x, crop->region.position.y,
                                    crop->region.size.width, crop->region.size.height);
    }
    const std::size_t skip = stride * region.y + std::size_t{region.x} * 4;
    const std::size_t available = plane.maxsize - offset;
    const auto* pixels = static_cast<const std::uint8_t*>(plane.data) + offset + skip;
    if (skip < available && frame_to_bgrx(*grab->format, pixels, available - skip, stride,
                                          region.width, region.height, grab->frame.bgrx)) {
      grab->frame.width = region.width;
      grab->frame.height = region.height;
      grab->finish();
    }
    // A frame that does not hold the whole picture (a damage-only update) is skipped, as is one
    // the sender marked corrupted or left empty (a copy cut short, a pointer-only update).
  }
  pw_stream_queue_buffer(grab->stream, buffer);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

}  // namespace

Result<PipeWireFrame> pipewire_one_frame(int fd, std::uint32_t node_id, unsigned timeout_ms) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  Grab grab;
  grab.loop = pw_main_loop_new(nullptr);
  if (grab.loop == nullptr) {
    ::close(fd);
    return make_error("Could not start a PipeWire loop.");
  }
  pw_context* context = pw_context_new(pw_main_loop_get_loop(grab.loop), nullptr, 0);
  pw_core* core = context != nullptr ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
  if (context != nullptr && core == nullptr) fd = -1;  // connect_fd took it even when it failed
  if (core == nullptr) {
    if (fd >= 0) ::close(fd);
    if (context != nullptr) pw_context_destroy(context);
    pw_main_loop_destroy(grab.loop);
    return make_error("Could not connect to the screen stream over PipeWire.");
  }
  grab.stream = pw_stream_new(core, "pinlo-capture",
                              pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  spa_hook listener{};
  pw_stream_add_listener(grab.stream, &listener, &kStreamEvents, &grab);

  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle default_size{1920, 1080};
  spa_rectangle min_size{1, 1};
  spa_rectangle max_size{16384, 16384};
  spa_fraction default_rate{30, 1};
  spa_fraction min_rate{0, 1};
  spa_fraction max_rate{1000, 1};
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)))};

  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(grab.stream, PW_DIRECTION_INPUT, node_id, flags, params, 1) < 0) {
    grab.finish("Could not open the screen stream.");
  } else {
    timespec timeout{static_cast<time_t>(timeout_ms / 1000),
                     static_cast<long>(timeout_ms % 1000) * 1000000L};
    spa_source* timer = pw_loop_add_timer(
        pw_main_loop_get_loop(grab.loop),
        +[](void* data, std::uint64_t) {
          static_cast<Grab*>(data)->finish("The screen stream sent no frame in time.");
        },
        &grab);
    pw_loop_update_timer(pw_main_loop_get_loop(grab.loop), timer, &timeout, nullptr, false);
    pw_main_loop_run(grab.loop);
    pw_loop_destroy_source(pw_main_loop_get_loop(grab.loop), timer);
  }
  spa_hook_remove(&listener);
  pw_stream_destroy(grab.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(grab.loop);
  if (!grab.error.empty()) return make_error(grab.error);
  return std::move(grab.frame);
}

}  // namespace pinlo
