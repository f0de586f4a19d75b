#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace pinlo {

// Shows a desktop notification through the session bus's notification service. `done` runs on
// the main thread with the outcome: an error when no service answered.
void send_desktop_notification(const std::string& title, const std::string& body,
                               std::function<void(Status)> done);

}  // namespace pinlo
