/*
 * Shows GTK's native folder chooser modally and turns its outcome into a FolderChoice: a path with
 * "accepted", or no path with the reason. The parent callback is asked on each call, so the dialog
 * attaches to whichever window it names at that moment.
 */
#include <gtk/gtk.h>

#include <string>

#include "shell/desktop_services_gtk.h"
#include "shell/gtk_ptr.h"

namespace pinlo {
namespace {

std::string response_name(int response) {
  switch (response) {
    case GTK_RESPONSE_CANCEL:
    case GTK_RESPONSE_DELETE_EVENT:
      return "cancelled";
    default:
      return "response " + std::to_string(response);
  }
}

class GtkFolderPicker final : public FolderPicker {
 public:
  explicit GtkFolderPicker(DialogParent parent) : parent_(std::move(parent)) {}

  FolderChoice choose_folder(const std::string& title,
                             const std::optional<std::string>& start_folder) override {
    GObjectPtr<GtkFileChooserNative> chooser(
        gtk_file_chooser_native_new(title.c_str(), parent_ ? parent_() : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    if (!chooser) return {std::nullopt, "the folder chooser could not be created"};
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
    if (start_folder) {
      GObjectPtr<GFile> folder(g_file_new_for_path(start_folder->c_str()));
      // The result is ignored: a start folder GTK cannot use does not stop the dialog from
      // opening.
      gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(chooser.get()), folder.get(),
                                               nullptr);
    }
    // Runs a nested main loop until the dialog ends, so other handlers can run before this
    // returns.
    const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
    if (response != GTK_RESPONSE_ACCEPT) return {std::nullopt, response_name(response)};
    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get())));
    // A chosen location that has no local path yields null here.
    if (!path) return {std::nullopt, "no local folder was chosen"};
    return {std::string(path.get()), "accepted"};
  }

 private:
  DialogParent parent_;
};

}  // namespace

std::unique_ptr<FolderPicker> make_gtk_folder_picker(DialogParent parent) {
  return std::make_unique<GtkFolderPicker>(std::move(parent));
}

}  // namespace pinlo
