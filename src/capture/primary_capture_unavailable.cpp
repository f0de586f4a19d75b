#include "capture/primary_capture.h"

namespace pinlo {

Result<std::vector<unsigned char>> capture_primary_display_png() {
  return make_error("Screen capture is not available in this build.");
}

}  // namespace pinlo
