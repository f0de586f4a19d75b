#pragma once

#include <string>

#include "base/result.h"

namespace pinlo {

// Small browser windows that show one outside page each, keyed by a label. Their pages can call
// no commands.
class AuthPopups {
 public:
  virtual ~AuthPopups() = default;
  // Shows and focuses the window with `label` when it exists (url and title are not applied
  // again); otherwise opens a new 960 x 760 window on `url`. Errors are the command's texts.
  virtual Status open(const std::string& url, const std::string& title,
                      const std::string& label) = 0;
};

}  // namespace pinlo
