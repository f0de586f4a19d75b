#pragma once

#include <functional>
#include <memory>

namespace pinlo {

// What on the desktop can show a tray item: a status notifier watcher on the session bus (the
// protocol the tray item speaks first) or an XEmbed system tray on the X screen (its fallback).
struct TrayHostPresence {
  bool status_notifier = false;
  bool xembed = false;

  bool any() const { return status_notifier || xembed; }
  bool operator==(const TrayHostPresence&) const = default;
};

// Keeps watching both kinds of host until destroyed.
class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;
  virtual TrayHostPresence presence() const = 0;
};

// Starts watching on the main thread. `on_change` runs there whenever the presence changes; the
// session bus answers for its name a moment after the call, so a watcher that exists at start is
// reported through `on_change` too.
std::unique_ptr<TrayHostWatch> watch_tray_host(std::function<void(TrayHostPresence)> on_change);

}  // namespace pinlo
