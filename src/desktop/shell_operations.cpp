// The shell's own operations that the launcher page may call: which window exists, show,
// hide or create one, pick a folder, open an address in the default browser.
#include "desktop/shell_operations.hpp"

#include <string>

#include "desktop/pending_reply.hpp"

namespace reraduz::desktop {

void run_shell_operation(Shell& shell, const ShellCall& call, std::shared_ptr<PendingReply> reply) {
  const nlohmann::json& m = call.message;
  if (!is_granted_operation(call.op)) {
    reply->send(envelope_error(kNotGranted));
    return;
  }
  if (call.op == "window.exists") {
    auto label = decode_label(m);
    if (!label)
      return reply->send(envelope_error(label.error().sentence));
    return reply->send(envelope_ok(shell.find(*label) != nullptr));
  }
  if (call.op == "window.focus" || call.op == "window.hide") {
    auto label = decode_label(m);
    if (!label)
      return reply->send(envelope_error(label.error().sentence));
    Window* w = shell.find(*label);
    if (!w)
      return reply->send(envelope_error(kNoSuchWindow));
    if (call.op == "window.hide") {
      gtk_widget_hide(w->window);
    } else {
      gtk_widget_show(w->window);
      gtk_window_deiconify(GTK_WINDOW(w->window));
      gtk_window_present(GTK_WINDOW(w->window));
    }
    return reply->send(envelope_ok(nullptr));
  }
  if (call.op == "window.create") {
    auto wanted = decode_create_window(m);
    if (!wanted)
      return reply->send(envelope_error(wanted.error().sentence));
    if (shell.find(wanted->label))
      return reply->send(envelope_error(kWindowExists));
    shell.create_harness_window(*wanted);
    return reply->send(envelope_ok(nullptr));
  }
  if (call.op == "dialog.pickFolder") {
    std::string title = decode_picker_title(m);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), shell.launcher() ? GTK_WINDOW(shell.launcher()->window) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* holder = new std::shared_ptr<PendingReply>(std::move(reply));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* r = static_cast<std::shared_ptr<PendingReply>*>(data);
          nlohmann::ordered_json value = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              value = std::string(path);
              g_free(path);
            }
          }
          (*r)->send(envelope_ok(value));
          g_object_unref(d);
        }),
        holder,
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingReply>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return;
  }
  if (call.op == "opener.openUrl") {
    auto url = decode_open_url(m);
    if (!url)
      return reply->send(envelope_error(url.error().sentence));
    auto* holder = new std::shared_ptr<PendingReply>(std::move(reply));
    g_app_info_launch_default_for_uri_async(
        url->c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<PendingReply>> r(
              static_cast<std::shared_ptr<PendingReply>*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*r)->send(envelope_ok(nullptr));
          } else {
            (*r)->send(envelope_error(std::string("The address could not be opened: ") +
                                      (error ? error->message : "unknown error")));
            g_clear_error(&error);
          }
        },
        holder);
    return;
  }
  reply->send(envelope_error(kNotGranted));
}

}  // namespace reraduz::desktop
