#include "main/capture_smoke.h"

#include <cstdio>
#include <string>

#include "base/texts.h"
#include "capture/primary_capture.h"

namespace pinlo {

int run_capture_smoke() {
  std::fprintf(stderr, "%s\n", kCaptureSmokeNotice.data());
  Result<PngBytes> png = capture_primary_display_png();
  if (!png) {
    std::fprintf(stderr, "pinlo_capture_smoke_err %s\n", png.error().c_str());
    return 1;
  }
  std::printf("pinlo_capture_smoke_ok bytes=%zu\n", png.value().size());
  return 0;
}

}  // namespace pinlo
