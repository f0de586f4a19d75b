#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/bridge/png_encoder.h"

namespace pinlo {

// A monitor in root-window pixels. `id` is the atom naming the RandR monitor, stable for the
// life of the X server.
struct ScreenMonitor {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// A managed top-level window; the rectangle is its client area in root-window pixels.
struct ScreenWindow {
  std::uint32_t id = 0;
  std::string title;     // _NET_WM_NAME, else WM_NAME, as UTF-8
  std::string app_name;  // the class part of WM_CLASS
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One connection to the X server with its shared-memory segment, both kept between captures so
// that a capture costs only the copy of the pixels. Not thread-safe: callers serialise.
class X11Screen {
 public:
  X11Screen();
  ~X11Screen();
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  bool monitors(std::vector<ScreenMonitor>& out, std::string& error);
  // Bottom-to-top stacking order as the window manager reports it.
  bool windows(std::vector<ScreenWindow>& out, std::string& error);
  // Reads a rectangle of the root window. The image stays valid until the next call.
  bool grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
            BgrxImage& out, std::string& error);
  // Attaches a shared-memory segment as large as the largest monitor and has the server fill it
  // once, so that later grabs are a single copy. Grabs before that use plain image requests.
  bool warm(std::string& error);

  // Device pixels per logical point: GDK_SCALE when set to a positive integer, else 1.
  static double scale();

 private:
  struct State;
  bool connect(std::string& error);
  void disconnect();
  bool attach_shared_memory(std::size_t bytes);
  bool shared_memory_grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                          std::uint32_t height);
  std::unique_ptr<State> state_;
};

}  // namespace pinlo
