#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/auth_popup.h"
#include "shell/clipboard.h"
#include "shell/file_manager.h"
#include "shell/folder_picker.h"

namespace pinlo {

// The window a dialog should stay above: the visible overlay or main window, or none.
using DialogParent = std::function<GtkWindow*()>;

std::unique_ptr<Clipboard> make_gtk_clipboard();
std::unique_ptr<FolderPicker> make_gtk_folder_picker(DialogParent parent);
std::unique_ptr<FileManager> make_dbus_file_manager();
// Makes the web view of a popup: one with no message handler at all.
using OutsideViewFactory = std::function<WebKitWebView*()>;
std::unique_ptr<AuthPopups> make_gtk_auth_popups(GtkApplication* app, OutsideViewFactory new_view);

}  // namespace pinlo
