#pragma once

#include <string_view>

#include "base/result.h"

namespace pinlo {

// The desktop clipboard (on X11 the CLIPBOARD selection, owned by this application).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Main thread only. The error is the reason the text could not be put there.
  virtual Status set_text(std::string_view text) = 0;
};

}  // namespace pinlo
