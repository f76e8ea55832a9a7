// The windows: the launcher window (one, made at start) and the harness windows (made
// at the page's request), their web views, what happens when one closes, and the
// windows the automation asks for.
#include <string>
#include <vector>

#include "desktop/app_shell.hpp"
#include "desktop/bridge.hpp"
#include "desktop/menu.hpp"
#include "desktop/navigation.hpp"
#include "desktop/page_bridge.hpp"
#include "reraduz_build.hpp"
#include "session/session.hpp"
#include "shell_config.hpp"

namespace reraduz::desktop {
namespace {

namespace cfg = shell_config;

// window.close() from a page (or the automation's close) closes its window, as the
// window manager's close button does.
void on_view_close(WebKitWebView*, gpointer data) {
  gtk_window_close(GTK_WINDOW(static_cast<Window*>(data)->window));
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Window*>(data)->fullscreen =
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// The launcher closed while a project window is open only hides, so that the menu and a
// second launch can bring it back; as the last window it closes (and the app quits).
gboolean on_launcher_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Window*>(data)->shell;
  for (const auto& [label, w] : shell->windows()) {
    if (is_harness_label(label)) {
      gtk_widget_hide(window);
      return TRUE;
    }
  }
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->on_window_destroyed(w);
}

}  // namespace

GdkPixbuf* icon_from_resource(std::string_view path) {
  return gdk_pixbuf_new_from_resource(std::string(path).c_str(), nullptr);
}

WebKitWebView* Shell::make_view(WebKitUserContentManager* ucm) {
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm, "settings",
      settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  return view;
}

Window* Shell::wrap_window(std::string label, GtkWidget* window, WebKitWebView* view) {
  auto owned = std::make_unique<Window>();
  Window* w = owned.get();
  w->shell = this;
  w->label = std::move(label);
  w->window = window;
  w->view = view;
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), w);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w);
  give_keys_to_the_page_first(w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
  windows_[w->label] = std::move(owned);
  return w;
}

Window* Shell::create_launcher_window() {
  WebKitUserContentManager* ucm = launcher_content_manager(this);
  WebKitWebView* view = make_view(ucm);
  g_object_unref(ucm);
  keep_launcher_on_its_page(view);
  // Should the page's web process end unexpectedly, load the page again.
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason why, gpointer) {
        if (why != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
          webkit_web_view_reload(v);
      }),
      nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(cfg::kLauncherTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg::kLauncherWidth, cfg::kLauncherHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_role(GTK_WINDOW(window), "setup");
  Window* w = wrap_window(std::string(cfg::kLauncherLabel), window, view);
  launcher_ = w;
  // The smallest size is asked of the window's content, not set as geometry hints: on
  // Wayland GTK counts the shadow it draws around the window into the hints, so the
  // window itself could shrink that much below the minimum.
  gtk_widget_set_size_request(gtk_bin_get_child(GTK_BIN(window)), cfg::kLauncherMinWidth,
                              cfg::kLauncherMinHeight);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_launcher_delete), w);

  webkit_web_view_load_uri(view, kDevServer ? std::string(cfg::kDevServerUrl).c_str()
                                            : std::string(cfg::kPageUrl).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return w;
}

Window* Shell::create_harness_window(const CreateWindow& wanted) {
  // A plain content manager: no bridge, no injected configuration.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitWebView* view = make_view(ucm);
  g_object_unref(ucm);
  keep_harness_off_the_page(view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wanted.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wanted.width, wanted.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_role(GTK_WINDOW(window), "harness");
  Window* w = wrap_window(wanted.label, window, view);
  // The page asks for the window with the address open_project answered: the window
  // belongs to the session serving that address now.
  if (!wanted.url.empty() && state_)
    w->session = runtime_.block_on(reraduz::session_serving(state_, wanted.url));
  install_menu(w);
  if (!wanted.url.empty())
    webkit_web_view_load_uri(view, wanted.url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return w;
}

void Shell::show_launcher() {
  if (!launcher_)
    return;
  GtkWindow* win = GTK_WINDOW(launcher_->window);
  gtk_widget_show(launcher_->window);
  gtk_window_deiconify(win);
  gtk_window_present(win);
}

void Shell::on_window_destroyed(Window* w) {
  std::string label = w->label;
  auto it = windows_.find(label);
  std::unique_ptr<Window> owned;
  if (it != windows_.end() && it->second.get() == w) {
    owned = std::move(it->second);
    windows_.erase(it);
  }
  if (launcher_ == w)
    launcher_ = nullptr;
  if (exiting_)
    return;
  if (is_harness_label(label) && state_) {
    // Stop the session this window belongs to (not a newer one; nothing when its session
    // has ended already), and only then bring the launcher back.
    if (!w->session_ended)
      runtime_.block_on(reraduz::close_session_of(state_, w->session));
    show_launcher();
  }
  if (windows_.empty())
    quit();
}

void Shell::close_windows_of(std::uint64_t session) {
  if (exiting_ || session == 0)
    return;
  std::vector<GtkWidget*> ending;
  for (const auto& [label, w] : windows_) {
    if (is_harness_label(label) && w->session == session) {
      w->session_ended = true;
      ending.push_back(w->window);
    }
  }
  for (GtkWidget* window : ending)
    gtk_widget_destroy(window);
}

WebKitWebView* Shell::on_automation_create_view() {
  // The first browsing context the automation asks for is the launcher itself;
  // later ones are plain windows like a harness window.
  if (launcher_ && !launcher_given_to_automation_) {
    launcher_given_to_automation_ = true;
    return launcher_->view;
  }
  CreateWindow wanted;
  wanted.label = "reraduz-automation-" + std::to_string(++automation_views_);
  wanted.title = std::string(build::kProductName);
  wanted.width = cfg::kHarnessWidth;
  wanted.height = cfg::kHarnessHeight;
  return create_harness_window(wanted)->view;
}

}  // namespace reraduz::desktop
