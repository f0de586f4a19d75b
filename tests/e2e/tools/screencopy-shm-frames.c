// Loaded into the wlroots screen-cast portal (LD_PRELOAD) on a desktop without a GPU.
//
// xdg-desktop-portal-wlr 0.7.0 refuses to start a screen cast unless the compositor's screencopy
// frames announce a DMA-BUF format as well as a shared-memory one. A wlroots compositor rendering
// in software into shared memory announces only the latter, so every Start fails with "unable to
// receive a valid format from wlr_screencopy". Later portal releases accept shared memory alone.
//
// This library hands the portal, for each frame that announced no DMA-BUF format, the
// shared-memory format in the DMA-BUF event's place just before "buffer_done". With no GPU device
// the portal finds no DMA-BUF modifiers for it and offers its PipeWire clients shared memory
// only, which the compositor then fills: what a later portal release does by itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

// zwlr_screencopy_frame_v1's events, in the protocol's order (version 3).
struct frame_listener {
  void (*buffer)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                 uint32_t height, uint32_t stride);
  void (*flags)(void* data, struct wl_proxy* frame, uint32_t flags);
  void (*ready)(void* data, struct wl_proxy* frame, uint32_t sec_hi, uint32_t sec_lo,
                uint32_t nsec);
  void (*failed)(void* data, struct wl_proxy* frame);
  void (*damage)(void* data, struct wl_proxy* frame, uint32_t x, uint32_t y, uint32_t width,
                 uint32_t height);
  void (*linux_dmabuf)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                       uint32_t height);
  void (*buffer_done)(void* data, struct wl_proxy* frame);
};

// The portal keeps one frame per screen cast at a time; a few slots are plenty.
enum { kSlots = 16 };
static struct frame {
  struct wl_proxy* proxy;
  const struct frame_listener* real;
  struct frame_listener wrapped;
  uint32_t shm_format, width, height;
  int announced_dmabuf;
} frames[kSlots];
static unsigned next_slot;

static struct frame* frame_of(struct wl_proxy* proxy) {
  for (unsigned i = 0; i < kSlots; ++i) {
    if (frames[i].proxy == proxy) return &frames[i];
  }
  return NULL;
}

// wl_shm's two base formats have codes of their own; every other one is its DRM fourcc.
static uint32_t drm_fourcc(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241;  // ARGB8888 ("AR24")
  if (shm_format == 1) return 0x34325258;  // XRGB8888 ("XR24")
  return shm_format;
}

static void on_buffer(void* data, struct wl_proxy* proxy, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride) {
  struct frame* frame = frame_of(proxy);
  if (frame == NULL) return;
  frame->shm_format = format;
  frame->width = width;
  frame->height = height;
  frame->announced_dmabuf = 0;
  frame->real->buffer(data, proxy, format, width, height, stride);
}

static void on_linux_dmabuf(void* data, struct wl_proxy* proxy, uint32_t format, uint32_t width,
                            uint32_t height) {
  struct frame* frame = frame_of(proxy);
  if (frame == NULL) return;
  frame->announced_dmabuf = 1;
  frame->real->linux_dmabuf(data, proxy, format, width, height);
}

static void on_buffer_done(void* data, struct wl_proxy* proxy) {
  struct frame* frame = frame_of(proxy);
  if (frame == NULL) return;
  if (!frame->announced_dmabuf && frame->width > 0) {
    frame->real->linux_dmabuf(data, proxy, drm_fourcc(frame->shm_format), frame->width,
                              frame->height);
  }
  frame->real->buffer_done(data, proxy);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real_add)(struct wl_proxy*, void (**)(void), void*);
  if (real_add == NULL) real_add = dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0 ||
      wl_proxy_get_version(proxy) < 3) {
    return real_add(proxy, implementation, data);
  }
  struct frame* frame = frame_of(proxy);
  if (frame == NULL) frame = &frames[next_slot++ % kSlots];
  memset(frame, 0, sizeof *frame);
  frame->proxy = proxy;
  frame->real = (const struct frame_listener*)implementation;
  frame->wrapped = *frame->real;
  frame->wrapped.buffer = on_buffer;
  frame->wrapped.linux_dmabuf = on_linux_dmabuf;
  frame->wrapped.buffer_done = on_buffer_done;
  return real_add(proxy, (void (**)(void)) & frame->wrapped, data);
}
