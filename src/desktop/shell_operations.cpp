// The shell's own operations that the launcher page may call, in one table by name:
// which window exists, show, hide or create one, pick a folder, open an address in the
// default browser. Each handler reads its arguments and answers the reply once.
#include "desktop/shell_operations.hpp"

#include <array>
#include <string>
#include <string_view>

#include "desktop/pending_reply.hpp"

namespace reraduz::desktop {
namespace {

using Reply = std::shared_ptr<PendingReply>;
using json = nlohmann::json;

// A label that does not decode is answered with the decoder's own sentence. Otherwise the answer
// is true or false, so a missing window is not an error here.
void window_exists(Shell& shell, const json& m, Reply reply) {
  auto label = decode_label(m);
  if (!label)
    return reply->send(envelope_error(label.error().sentence));
  reply->send(envelope_ok(shell.find(*label) != nullptr));
}

// The window a message names, or null once the refusal has been answered.
Window* named_window(Shell& shell, const json& m, const Reply& reply) {
  auto label = decode_label(m);
  if (!label) {
    reply->send(envelope_error(label.error().sentence));
    return nullptr;
  }
  Window* w = shell.find(*label);
  if (!w)
    reply->send(envelope_error(kNoSuchWindow));
  return w;
}

void window_focus(Shell& shell, const json& m, Reply reply) {
  // The window is shown, restored from minimized and then presented. A window hidden by
  // window.hide, or one that was minimized, comes back to the front this way.
  if (Window* w = named_window(shell, m, reply)) {
    gtk_widget_show(w->window);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    gtk_window_present(GTK_WINDOW(w->window));
    reply->send(envelope_ok(nullptr));
  }
}

void window_hide(Shell& shell, const json& m, Reply reply) {
  if (Window* w = named_window(shell, m, reply)) {
    // Hiding does not destroy the window, so it stays in the shell's table: window.exists still
    // answers true, and window.focus can bring it back.
    gtk_widget_hide(w->window);
    reply->send(envelope_ok(nullptr));
  }
}

void window_create(Shell& shell, const json& m, Reply reply) {
  auto wanted = decode_create_window(m);
  if (!wanted)
    return reply->send(envelope_error(wanted.error().sentence));
  // The shell's windows are keyed by label, so a second window with the same label would take the
  // first one's entry. It is refused before anything is made.
  if (shell.find(wanted->label))
    return reply->send(envelope_error(kWindowExists));
  shell.create_harness_window(*wanted);
  reply->send(envelope_ok(nullptr));
}

// The answer waits for the user's choice: the dialog's handler holds the reply.
void pick_folder(Shell& shell, const json& m, Reply reply) {
  std::string title = decode_picker_title(m);
  // The launcher, when there is one, is the dialog's parent, so the modal picker sits over it.
  // Without a launcher the dialog has no parent.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), shell.launcher() ? GTK_WINDOW(shell.launcher()->window) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The reply is moved to the heap so that it outlives this function. The destroy notify below
  // deletes it once the handler's closure is released.
  auto* holder = new Reply(std::move(reply));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        // Null is the answer when the user cancels or no filename comes back: that answer is ok,
        // not an error.
        nlohmann::ordered_json value = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            value = std::string(path);
            g_free(path);
          }
        }
        (*r)->send(envelope_ok(value));
        // This drops the reference from gtk_file_chooser_native_new and ends the dialog. Nothing
        // reads `r` after this line.
        g_object_unref(d);
      }),
      holder, +[](gpointer data, GClosure*) { delete static_cast<Reply*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void open_url(Shell&, const json& m, Reply reply) {
  auto url = decode_open_url(m);
  if (!url)
    return reply->send(envelope_error(url.error().sentence));
  auto* holder = new Reply(std::move(reply));
  g_app_info_launch_default_for_uri_async(
      url->c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        // The callback owns the holder, so it is deleted after either answer.
        std::unique_ptr<Reply> r(static_cast<Reply*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*r)->send(envelope_ok(nullptr));
        } else {
          (*r)->send(envelope_error(std::string("The address could not be opened: ") +
                                    (error ? error->message : "unknown error")));
          // The error can be null, and then the answer names an unknown error.
          g_clear_error(&error);
        }
      },
      holder);
}

struct Operation {
  std::string_view name;
  void (*handler)(Shell&, const json&, Reply);
};

// Names are matched exactly against call.op. The array's size must equal the number of entries.
constexpr std::array<Operation, 6> kOperations = {{
    {"window.exists", window_exists},
    {"window.focus", window_focus},
    {"window.create", window_create},
    {"window.hide", window_hide},
    {"dialog.pickFolder", pick_folder},
    {"opener.openUrl", open_url},
}};

}  // namespace

void run_shell_operation(Shell& shell, const ShellCall& call, std::shared_ptr<PendingReply> reply) {
  // The grant is checked first: a name in the table that is not granted is refused exactly as an
  // unknown name is.
  if (is_granted_operation(call.op)) {
    for (const Operation& op : kOperations) {
      if (op.name == call.op)
        return op.handler(shell, call.message, std::move(reply));
    }
  }
  // Reached for an ungranted name, or for a granted name that has no handler in the table.
  reply->send(envelope_error(kNotGranted));
}

}  // namespace reraduz::desktop
