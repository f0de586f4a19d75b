#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/command_bridge.h"
#include "base/json.h"

namespace pinlo {

// Connects app views to the command bridge. Only views passed to attach() get the message
// handler at all, and a call is served only while the sending view shows one of our pages.
class WebBridge {
 public:
  using Broadcast = std::function<void(std::string_view event, const Json& payload)>;

  WebBridge(const CommandBridge& commands, Broadcast broadcast);
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  // `view` must have its own user-content manager. `own_window` serves the commands that act on
  // the window showing the view (window operations); every other name goes to the shared table.
  void attach(WebKitWebView* view, std::string label, const CommandBridge* own_window = nullptr);

 private:
  struct Sender;
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);

  const CommandBridge& commands_;
  Broadcast broadcast_;
};

// Events a page may send to the other page through the shell.
bool is_page_event(std::string_view event);

// JavaScript that delivers an event to a page's listeners.
std::string event_dispatch_script(std::string_view event, const Json& payload);

}  // namespace pinlo
