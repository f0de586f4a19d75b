// The in-process half of bench/wayland-capture.sh: the current screen through the desktop portal
// as the capture commands take it, against grim writing the same output to a file, alternated
// run by run. Prints "portal_ms=<median> grim_ms=<median> ratio=<portal/grim>".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/bridge/capture_bridge_portal.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool run_grim(const std::string& file) {
  const pid_t child = fork();
  if (child == 0) {
    execlp("grim", "grim", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string file = std::string(argc > 2 ? argv[2] : "/tmp") + "/pinlo-bench-grim.png";
  const pinlo::CaptureBridgeFunctions& bridge = pinlo::portal_capture_bridge();
  std::vector<double> portal;
  std::vector<double> grim;
  for (int i = 0; i < runs + 1; ++i) {  // the first round warms both up and is not counted
    Clock::time_point start = Clock::now();
    std::uint8_t* png = nullptr;
    std::size_t length = 0;
    char* error = nullptr;
    if (!bridge.capture_primary(&png, &length, nullptr, nullptr, nullptr, nullptr, &error)) {
      std::fprintf(stderr, "portal capture failed: %s\n", error != nullptr ? error : "?");
      return 1;
    }
    bridge.release(png);
    if (i > 0) portal.push_back(milliseconds_since(start));

    start = Clock::now();
    if (!run_grim(file)) {
      std::fprintf(stderr, "grim failed\n");
      return 1;
    }
    if (i > 0) grim.push_back(milliseconds_since(start));
    std::remove(file.c_str());
  }
  const double portal_ms = median(portal);
  const double grim_ms = median(grim);
  std::printf("portal_ms=%.1f grim_ms=%.1f ratio=%.2f\n", portal_ms, grim_ms, portal_ms / grim_ms);
  return 0;
}
