// In-process figures for bench/capture.sh: the time a running application spends on a capture
// (grab + encode + data URL) once its connection and buffers are warm, and the PNG written for
// size and pixel comparisons, next to libpng's default encoding of the same pixels.
//
//   pinlo_capture_bench time RUNS        median ms of the warm captures, and of each phase
//   pinlo_capture_bench write OURS LIBPNG  one capture as our PNG and as libpng's default PNG

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/bridge/png_encoder.h"
#include "capture/bridge/x11_screen.h"
#include "capture/capture_commands.h"
#include "capture/primary_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool primary_monitor(pinlo::X11Screen& screen, pinlo::ScreenMonitor& out) {
  std::vector<pinlo::ScreenMonitor> monitors;
  std::string error;
  if (!screen.monitors(monitors, error) || monitors.empty()) {
    std::fprintf(stderr, "monitors: %s\n", error.c_str());
    return false;
  }
  out = monitors.front();
  for (const auto& monitor : monitors) {
    if (monitor.primary) out = monitor;
  }
  return true;
}

int time_captures(int runs) {
  // The path the snapshot command takes, end to end.
  std::vector<double> totals;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    auto png = pinlo::capture_native_png_bytes();
    if (!png) {
      std::fprintf(stderr, "capture: %s\n", png.error().c_str());
      return 1;
    }
    const std::string url = pinlo::png_data_url(png.value().bytes());
    if (i > 0) totals.push_back(ms_since(start));
    if (i == 0) {
      // As the application does after a capture: ready the fast path, then wait until it is.
      pinlo::native_capture_bridge().prepare();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  // The same work split into its phases, on a warm connection and encoder of its own.
  pinlo::X11Screen screen;
  pinlo::PngEncoder encoder;
  pinlo::ScreenMonitor monitor;
  if (!primary_monitor(screen, monitor)) return 1;
  std::vector<double> grabs, encodes, urls;
  std::size_t png_size = 0;
  for (int i = 0; i <= runs; ++i) {
    std::string error;
    pinlo::BgrxImage image;
    auto start = Clock::now();
    if (!screen.grab(monitor.x, monitor.y, monitor.width, monitor.height, image, error)) {
      std::fprintf(stderr, "grab: %s\n", error.c_str());
      return 1;
    }
    const double grab = ms_since(start);
    start = Clock::now();
    std::uint8_t* png = nullptr;
    if (!encoder.encode(image, &png, &png_size, error)) return 1;
    const double encode = ms_since(start);
    start = Clock::now();
    const std::string url = pinlo::png_data_url({png, png_size});
    const double data_url = ms_since(start);
    std::free(png);
    if (i == 0) {
      std::printf("cold_grab_ms=%.1f cold_encode_ms=%.1f ", grab, encode);
      std::string warm_error;
      screen.warm(warm_error);
      continue;
    }
    grabs.push_back(grab);
    encodes.push_back(encode);
    urls.push_back(data_url);
  }
  std::printf("total_ms=%.1f grab_ms=%.1f encode_ms=%.1f data_url_ms=%.1f png_bytes=%zu\n",
              median(totals), median(grabs), median(encodes), median(urls), png_size);
  return 0;
}

int write_pngs(const char* ours_path, const char* libpng_path) {
  pinlo::X11Screen screen;
  pinlo::PngEncoder encoder;
  pinlo::ScreenMonitor monitor;
  if (!primary_monitor(screen, monitor)) return 1;
  std::string error;
  pinlo::BgrxImage image;
  if (!screen.grab(monitor.x, monitor.y, monitor.width, monitor.height, image, error)) return 1;
  std::uint8_t* png = nullptr;
  std::size_t png_size = 0;
  if (!encoder.encode(image, &png, &png_size, error)) return 1;
  FILE* ours = std::fopen(ours_path, "wb");
  if (ours == nullptr) return 1;
  std::fwrite(png, 1, png_size, ours);
  std::fclose(ours);
  std::free(png);

  // libpng with every setting left at its default, fed the same RGBA pixels.
  std::vector<std::uint8_t> rgba(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.pixels + y * image.stride + x * 4;
      std::uint8_t* q = &rgba[(std::size_t{y} * image.width + x) * 4];
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
      q[3] = 0xFF;
    }
  }
  FILE* out = std::fopen(libpng_path, "wb");
  if (out == nullptr) return 1;
  png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(write);
  png_init_io(write, out);
  png_set_IHDR(write, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(write, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(write, &rgba[std::size_t{y} * image.width * 4]);
  }
  png_write_end(write, info);
  png_destroy_write_struct(&write, &info);
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "time") == 0) return time_captures(std::atoi(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) return write_pngs(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s time RUNS | write OURS.png LIBPNG.png\n", argv[0]);
  return 2;
}
