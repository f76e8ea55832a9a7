#include "desktop/shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/commands.hpp"
#include "credentials/credentials.hpp"
#include "desktop/bridge.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/web_proxy.hpp"
#include "http/client.hpp"
#include "lib/log.hpp"
#include "lib/runtime.hpp"
#include "lib/startup.hpp"
#include "reraduz_build.hpp"
#include "session/session.hpp"
#include "shell_config.hpp"

extern "C" {
// From the resource bundle generated at build time (glib-compile-resources).
void reraduz_register_resource(void);
}

namespace reraduz::desktop {
namespace {

namespace cfg = shell_config;

#ifdef RERADUZ_DEV_SERVER
constexpr bool kDevServer = true;
#else
constexpr bool kDevServer = false;
#endif

class Shell;

struct Window {
  Shell* shell = nullptr;  // what every callback given this window reaches the shell by
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
};

// A pending answer to one bridge message. Kept (with a reference) until the answer
// is known, which for the asynchronous commands is after the call has returned.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)),
        context(c ? static_cast<JSCContext*>(g_object_ref(c)) : nullptr) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    if (context)
      g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The envelope goes back as a JSON value (the page also accepts its text).
  void send(const std::string& envelope) {
    JSCValue* value = nullptr;
    if (context)
      value = jsc_value_new_from_json(context, envelope.c_str());
    if (!value || jsc_value_is_undefined(value)) {
      if (value)
        g_object_unref(value);
      value = jsc_value_new_string(context, envelope.c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

class Shell {
 public:
  struct Options {
    bool automation = false;
  };

  Shell(Options options, SingleInstanceGuard& guard) : guard(guard), options_(options) {}

  int run();

  // Part of the menu, the hooks and the bridge; public for the C callbacks.
  void show_launcher();
  void on_window_destroyed(Window* w);
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_scheme_request(WebKitURISchemeRequest* request);
  WebKitWebView* on_automation_create_view();
  void install_menu(Window* w);
  void quit() {
    if (loop_running_) {
      loop_running_ = false;
      gtk_main_quit();
    }
  }
  Window* launcher() { return launcher_; }
  const std::map<std::string, std::unique_ptr<Window>>& windows() const { return windows_; }

  SingleInstanceGuard& guard;
  // Why the guard could not be set up, if it could not (the program then runs unguarded).
  std::optional<std::string> guard_error;

 private:
  Window* create_launcher_window();
  Window* create_harness_window(const CreateWindow& wanted);
  WebKitWebView* make_view(WebKitUserContentManager* ucm);
  Window* wrap_window(std::string label, GtkWidget* window, WebKitWebView* view);
  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void answer_command(std::shared_ptr<PendingReply> reply, commands::CommandResult result,
                      const std::string& name);
  void run_shell_operation(const ShellCall& call, std::shared_ptr<PendingReply> reply);
  void follow_system_theme();

  Options options_;
  Runtime runtime_{2};
  std::shared_ptr<AppState> state_;  // after the runtime: destroyed before it
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  Window* launcher_ = nullptr;
  bool loop_running_ = false;
  bool exiting_ = false;
  int automation_views_ = 0;
  bool launcher_given_to_automation_ = false;
  std::thread::id main_thread_ = std::this_thread::get_id();
  GDBusProxy* portal_ = nullptr;
#ifdef RERADUZ_AUTOMATION
  bool probe_pending_ = std::getenv("RERADUZ_STARTUP_PROBE") != nullptr;
#endif
};

// ---------------------------------------------------------------------------
// The page's scheme

const char* content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html"))
    return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs"))
    return "text/javascript; charset=utf-8";
  if (ends(".css"))
    return "text/css; charset=utf-8";
  if (ends(".svg"))
    return "image/svg+xml";
  if (ends(".png"))
    return "image/png";
  if (ends(".ico"))
    return "image/x-icon";
  if (ends(".json"))
    return "application/json";
  if (ends(".woff2"))
    return "font/woff2";
  if (ends(".txt"))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void finish_response(WebKitURISchemeRequest* request, GBytes* body, guint status,
                     const char* reason, const char* content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(cfg::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void refuse_request(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                      "This address may not be loaded here.");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void Shell::on_scheme_request(WebKitURISchemeRequest* request) {
  // Only the launcher window may load the page's assets.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (!launcher_ || view != launcher_->view) {
    refuse_request(request);
    return;
  }
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
  std::string host;
  std::string path;
  if (uri) {
    host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  if (host != "app") {
    refuse_request(request);
    return;
  }
  if (path.empty() || path == "/")
    path = "/index.html";
  GBytes* body = nullptr;
  if (path.find("/../") == std::string::npos && !path.ends_with("/..")) {
    std::string resource = std::string(cfg::kResourcePrefix) + path;
    body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!body) {
    static const char kNotFound[] = "Not found";
    GBytes* text = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    finish_response(request, text, 404, "Not Found", "text/plain; charset=utf-8");
    g_bytes_unref(text);
    return;
  }
  finish_response(request, body, 200, "OK", content_type_for(path));
  g_bytes_unref(body);
}

// ---------------------------------------------------------------------------
// Navigation rules

std::string navigation_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// The launcher window shows the page and nothing else.
gboolean on_launcher_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  std::string uri = navigation_uri(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_launcher_page_uri(uri, kDevServer) || uri == "about:blank")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A harness window may go anywhere but to the page's scheme, in any frame or window.
gboolean on_harness_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return FALSE;
  if (is_page_scheme_uri(navigation_uri(decision))) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// No page opens windows of its own; a harness page's links to the web go to the
// default browser instead.
GtkWidget* on_create_view(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  Window* launcher = static_cast<Window*>(data)->shell->launcher();
  if (launcher && launcher->view == view)
    return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && is_web_url(uri))
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
  return nullptr;
}

// window.close() from a page (or the automation's close) closes its window.
void on_view_close(WebKitWebView*, gpointer data) {
  gtk_widget_destroy(static_cast<Window*>(data)->window);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Window*>(data)->fullscreen =
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Keys go to the page first, as in a browser: a page that handles Ctrl+Z in its own
// editor keeps it. WebKit hands back the keys the page left alone, and only those
// reach the menu's accelerators.
// The exceptions are the ways back to the launcher and out of the program
// (Ctrl+Shift+P, Ctrl+Q), which no page may take away.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool shell_first = (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_p) ||
                           (mods == GDK_CONTROL_MASK && key == GDK_KEY_q);
  if (shell_first && gtk_window_activate_key(window, event))
    return TRUE;
  if (gtk_window_propagate_key_event(window, event))
    return TRUE;
  if (gtk_window_activate_key(window, event))
    return TRUE;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->shell->on_window_destroyed(w);
}

// ---------------------------------------------------------------------------
// The menu

struct MenuContext {
  Window* window;
};

void edit_command(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(data), "reraduz-window"));
  const char* command =
      static_cast<const char*>(g_object_get_data(G_OBJECT(data), "reraduz-command"));
  if (w && w->view && command)
    webkit_web_view_execute_editing_command(w->view, command);
}

GtkWidget* add_item(GtkWidget* menu, const char* text, GtkAccelGroup* accel, guint key,
                    GdkModifierType mods, GCallback callback, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(text);
  if (key != 0)
    gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  if (callback)
    g_signal_connect(item, "activate", callback, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

GtkWidget* add_submenu(GtkWidget* bar, const char* text) {
  GtkWidget* top = gtk_menu_item_new_with_label(text);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

GdkPixbuf* icon_from_resource(std::string_view path) {
  return gdk_pixbuf_new_from_resource(std::string(path).c_str(), nullptr);
}

void on_about(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GdkPixbuf* logo = icon_from_resource(cfg::kAboutIconResource);
  std::string name(build::kProductName);
  std::string version(build::kVersion);
  gtk_show_about_dialog(GTK_WINDOW(w->window), "program-name", name.c_str(), "version",
                        version.c_str(), "logo", logo, "title", ("About " + name).c_str(), nullptr);
  if (logo)
    g_object_unref(logo);
}

void on_hide(GtkMenuItem*, gpointer data) {
  for (auto& [label, w] : static_cast<Window*>(data)->shell->windows())
    gtk_window_iconify(GTK_WINDOW(w->window));
}

void on_quit(GtkMenuItem*, gpointer data) {
  static_cast<Window*>(data)->shell->quit();
}

void on_projects(GtkMenuItem*, gpointer data) {
  static_cast<Window*>(data)->shell->show_launcher();
}

void on_fullscreen(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->fullscreen)
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
  else
    gtk_window_fullscreen(GTK_WINDOW(w->window));
}

void on_minimize(GtkMenuItem*, gpointer data) {
  gtk_window_iconify(GTK_WINDOW(static_cast<Window*>(data)->window));
}

void on_close_window(GtkMenuItem*, gpointer data) {
  gtk_window_close(GTK_WINDOW(static_cast<Window*>(data)->window));
}

// Every window carries the same menu, acting on that window; so "Projects…" and its
// accelerator work wherever the focus is.
void Shell::install_menu(Window* w) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  constexpr auto kCtrl = GDK_CONTROL_MASK;
  constexpr auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  constexpr auto kNone = static_cast<GdkModifierType>(0);

  GtkWidget* app = add_submenu(bar, std::string(build::kProductName).c_str());
  add_item(app, "About Ingrove Reraduz", accel, 0, kNone, G_CALLBACK(on_about), w);
  add_separator(app);
  add_item(app, "_Hide", accel, 0, kNone, G_CALLBACK(on_hide), w);
  // Hiding other applications' windows is not something an X11 or Wayland client
  // may do; the item is shown for the familiar layout but cannot be chosen.
  GtkWidget* others = add_item(app, "Hide _Others", accel, 0, kNone, nullptr, nullptr);
  gtk_widget_set_sensitive(others, FALSE);
  add_separator(app);
  add_item(app, "_Quit", accel, GDK_KEY_q, kCtrl, G_CALLBACK(on_quit), w);

  GtkWidget* edit = add_submenu(bar, "Edit");
  struct EditItem {
    const char* text;
    const char* command;
    guint key;
    GdkModifierType mods;
  };
  const EditItem edits[] = {
      {"_Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, kCtrl},
      {"_Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z, kCtrlShift},
      {nullptr, nullptr, 0, kNone},
      {"Cu_t", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, kCtrl},
      {"_Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, kCtrl},
      {"_Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, kCtrl},
      {"Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, kCtrl},
  };
  for (const auto& e : edits) {
    if (!e.text) {
      add_separator(edit);
      continue;
    }
    GtkWidget* item = add_item(edit, e.text, accel, e.key, e.mods, nullptr, nullptr);
    g_object_set_data(G_OBJECT(item), "reraduz-window", w);
    g_object_set_data(G_OBJECT(item), "reraduz-command", const_cast<char*>(e.command));
    g_signal_connect(item, "activate", G_CALLBACK(edit_command), item);
  }

  GtkWidget* view = add_submenu(bar, "View");
  GtkWidget* projects =
      add_item(view, "Projects\u2026", accel, GDK_KEY_p, kCtrlShift, G_CALLBACK(on_projects), w);
  gtk_widget_set_name(projects, "projects");
  add_separator(view);
  add_item(view, "Toggle _Full Screen", accel, GDK_KEY_F11, kNone, G_CALLBACK(on_fullscreen), w);

  GtkWidget* win = add_submenu(bar, "Window");
  add_item(win, "_Minimize", accel, GDK_KEY_m, kCtrl, G_CALLBACK(on_minimize), w);
  add_item(win, "_Close Window", accel, GDK_KEY_w, kCtrl, G_CALLBACK(on_close_window), w);

  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->window));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  g_object_unref(accel);
}

// ---------------------------------------------------------------------------
// Windows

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
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create_view), w);
  windows_[w->label] = std::move(owned);
  return w;
}

Window* Shell::create_launcher_window() {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge: only this window's content manager has it.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, std::string(cfg::kBridgeName).c_str(), nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::reraduz",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->on_bridge_message(value, reply);
                     return TRUE;
                   }),
                   this);
  nlohmann::json config = {{"makerSite", std::string(build::kMakerSite)}};
  std::string source = "window.reraduzConfig = Object.freeze(" + config.dump() + ");";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitWebView* view = make_view(ucm);
  g_object_unref(ucm);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_launcher_decide_policy), this);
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
  GdkGeometry hints{};
  hints.min_width = cfg::kLauncherMinWidth;
  hints.min_height = cfg::kLauncherMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_role(GTK_WINDOW(window), "setup");
  Window* w = wrap_window(std::string(cfg::kLauncherLabel), window, view);
  launcher_ = w;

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
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_harness_decide_policy), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wanted.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wanted.width, wanted.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_role(GTK_WINDOW(window), "harness");
  Window* w = wrap_window(wanted.label, window, view);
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
    // Stop whatever project is open now (whichever project this window was made
    // for), and only then bring the launcher back.
    runtime_.block_on(reraduz::close_open_project(state_));
    show_launcher();
  }
  if (windows_.empty())
    quit();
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

// ---------------------------------------------------------------------------
// The bridge

void Shell::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the launcher page, loaded from our own assets, may call anything.
  const char* uri = launcher_ ? webkit_web_view_get_uri(launcher_->view) : nullptr;
  if (!uri || !is_launcher_page_uri(uri, kDevServer) || !state_) {
    pending->send(envelope_error(kNotThisPage));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  auto call = decode_bridge_message(json ? json : "");
  g_free(json);
  if (!call) {
    pending->send(envelope_error(call.error().sentence));
    return;
  }
  if (auto* shell_call = std::get_if<ShellCall>(&*call)) {
    run_shell_operation(*shell_call, pending);
    return;
  }
  auto& command = std::get<CommandCall>(*call);
  std::string name = command.name;
  commands::dispatch(state_, runtime_, name, command.args,
                     [this, pending, name](commands::CommandResult result) mutable {
                       if (std::this_thread::get_id() == main_thread_) {
                         answer_command(pending, std::move(result), name);
                         return;
                       }
                       // From a runtime thread: answer on the main thread.
                       struct Job {
                         Shell* shell;
                         std::shared_ptr<PendingReply> reply;
                         commands::CommandResult result;
                         std::string name;
                       };
                       auto* job = new Job{this, std::move(pending), std::move(result), name};
                       g_main_context_invoke_full(
                           nullptr, G_PRIORITY_DEFAULT,
                           +[](gpointer data) -> gboolean {
                             auto* j = static_cast<Job*>(data);
                             j->shell->answer_command(j->reply, std::move(j->result), j->name);
                             return G_SOURCE_REMOVE;
                           },
                           job, +[](gpointer data) { delete static_cast<Job*>(data); });
                     });
}

void Shell::answer_command(std::shared_ptr<PendingReply> reply, commands::CommandResult result,
                           const std::string& name) {
  if (result)
    reply->send(envelope_ok(result.value()));
  else
    reply->send(envelope_error(result.error()));
#ifdef RERADUZ_AUTOMATION
  // Development and test builds: the start-up benchmark's probe.
  if (probe_pending_ && name == "list_projects") {
    probe_pending_ = false;
    std::fprintf(stderr, "startup-probe: list_projects answered at %lld us\n",
                 static_cast<long long>(g_get_real_time()));
    if (std::string_view(std::getenv("RERADUZ_STARTUP_PROBE")) == "quit")
      g_idle_add(
          +[](gpointer data) -> gboolean {
            static_cast<Shell*>(data)->quit();
            return G_SOURCE_REMOVE;
          },
          this);
  }
#else
  (void)name;
#endif
}

void Shell::run_shell_operation(const ShellCall& call, std::shared_ptr<PendingReply> reply) {
  const nlohmann::json& m = call.message;
  if (!is_granted_operation(call.op)) {
    reply->send(envelope_error(kNotGranted));
    return;
  }
  if (call.op == "window.exists") {
    auto label = decode_label(m);
    if (!label)
      return reply->send(envelope_error(label.error().sentence));
    return reply->send(envelope_ok(find(*label) != nullptr));
  }
  if (call.op == "window.focus" || call.op == "window.hide") {
    auto label = decode_label(m);
    if (!label)
      return reply->send(envelope_error(label.error().sentence));
    Window* w = find(*label);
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
    if (find(wanted->label))
      return reply->send(envelope_error(kWindowExists));
    create_harness_window(*wanted);
    return reply->send(envelope_ok(nullptr));
  }
  if (call.op == "dialog.pickFolder") {
    std::string title = decode_picker_title(m);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), launcher_ ? GTK_WINDOW(launcher_->window) : nullptr,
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

// ---------------------------------------------------------------------------
// Light or dark, as the desktop says (the settings portal's colour scheme: 1 =
// prefer dark, 2 = prefer light). GTK draws the window accordingly and WebKit passes
// it on to the page as prefers-color-scheme.

void apply_color_scheme(GVariant* value) {
  if (!value)
    return;
  GVariant* inner = value;
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT))
    inner = g_variant_get_variant(inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    guint32 scheme = g_variant_get_uint32(inner);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 scheme == 1 ? TRUE : FALSE, nullptr);
  }
}

void Shell::follow_system_theme() {
  // Never start a bus of our own: only ask when a session bus is there.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
    return;
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
        if (!proxy)
          return;
        self->portal_ = proxy;
        g_signal_connect(
            proxy, "g-signal",
            G_CALLBACK(+[](GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer) {
              if (std::strcmp(signal, "SettingChanged") != 0)
                return;
              const char* ns = nullptr;
              const char* key = nullptr;
              GVariant* value = nullptr;
              g_variant_get(params, "(&s&sv)", &ns, &key, &value);
              if (std::strcmp(ns, "org.freedesktop.appearance") == 0 &&
                  std::strcmp(key, "color-scheme") == 0)
                apply_color_scheme(value);
              if (value)
                g_variant_unref(value);
            }),
            nullptr);
        g_dbus_proxy_call(
            proxy, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer) {
              GVariant* out = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, nullptr);
              if (!out)
                return;
              GVariant* value = nullptr;
              g_variant_get(out, "(v)", &value);
              apply_color_scheme(value);
              if (value)
                g_variant_unref(value);
              g_variant_unref(out);
            },
            nullptr);
      },
      this);
}

// ---------------------------------------------------------------------------
// Start and exit

gboolean on_guard_readable(gint, GIOCondition, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->guard.accept_pending([shell] { shell->show_launcher(); });
  return G_SOURCE_CONTINUE;
}

// The environment's proxies for the web views, with this machine always reached directly
// (see web_proxy.hpp); the desktop's own settings when the environment names none.
void apply_web_proxy(WebKitWebContext* context) {
  const auto wanted = web_proxy_settings([](const char* name) { return g_getenv(name); });
  if (!wanted) {
    return;
  }
  std::vector<const char*> ignore;
  for (const auto& host : wanted->ignore_hosts) {
    ignore.push_back(host.c_str());
  }
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      wanted->default_uri.empty() ? nullptr : wanted->default_uri.c_str(), ignore.data());
  for (const auto& [scheme, uri] : wanted->schemes) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
  }
  webkit_web_context_set_network_proxy_settings(context, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                settings);
  webkit_network_proxy_settings_free(settings);
}

int Shell::run() {
  reraduz_register_resource();
  if (GdkPixbuf* icon = icon_from_resource(cfg::kIconResource)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  follow_system_theme();

  context_ = webkit_web_context_new();
  apply_web_proxy(context_);
  webkit_web_context_register_uri_scheme(
      context_, std::string(cfg::kScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        static_cast<Shell*>(data)->on_scheme_request(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  const std::string scheme(cfg::kScheme);
  // A secure context of its own origin ('self' in the policy is reraduz://app);
  // pages of other schemes may neither show nor embed it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, std::string(build::kPackageName).c_str());
          webkit_application_info_set_version(info, 0, 1, 3);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                             return static_cast<Shell*>(d)->on_automation_create_view();
                           }),
                           data);
        }),
        this);
  }

  // The shell creates the launcher window first, then runs the start-up steps.
  create_launcher_window();

  StartupEnv env = StartupEnv::from_process();
  env.make_http_client = [this]() {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(30);
    return http::Client::create(runtime_.executor(), options);
  };
  env.make_session_slot = [this]() { return make_session_slot(runtime_.executor()); };
  env.make_credentials = []() { return make_secret_service_store(); };
  auto prepared = prepare_app_state(env);
  if (!prepared) {
    std::fprintf(stderr, "Failed to setup app: %s\n", prepared.error().c_str());
    exiting_ = true;
    for (auto& [label, w] : windows_)
      g_signal_handlers_disconnect_by_data(w->window, w.get());
    runtime_.shutdown();
    return 1;
  }
  state_ = std::move(prepared).value();
  state_->proxy_executor = runtime_.relay_executor();
  install_menu(launcher_);
  if (guard_error)
    append_log("app", "single-instance guard unavailable: " + *guard_error);

  guint guard_source = 0;
  if (guard.listen_fd() >= 0)
    guard_source = g_unix_fd_add(guard.listen_fd(), G_IO_IN, on_guard_readable, this);
  guint term_source = g_unix_signal_add(
      SIGTERM,
      +[](gpointer data) -> gboolean {
        static_cast<Shell*>(data)->quit();
        return G_SOURCE_CONTINUE;
      },
      this);
  guint int_source = g_unix_signal_add(
      SIGINT,
      +[](gpointer data) -> gboolean {
        static_cast<Shell*>(data)->quit();
        return G_SOURCE_CONTINUE;
      },
      this);

  loop_running_ = true;
  gtk_main();
  loop_running_ = false;

  // The exit hook: stop the open project, then "exited" last.
  exiting_ = true;
  if (guard_source)
    g_source_remove(guard_source);
  runtime_.block_on(reraduz::close_open_project(state_));
  guard.release();
  for (auto& [label, w] : windows_)
    g_signal_handlers_disconnect_by_data(w->window, w.get());
  // Nothing runs on the runtime after this. What is still pending there (a command, a call
  // the stopped proxy was still relaying) is destroyed with the runtime, which ends its
  // transfers first; the state (the clients, the session slot) goes before the runtime.
  runtime_.shutdown();
  state_.reset();
  append_log("app", "exited");
  // Last: without these sources a signal takes its default action again.
  g_source_remove(term_source);
  g_source_remove(int_source);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  Shell::Options options;
  for (int i = 1; i < argc; ++i) {
#ifdef RERADUZ_AUTOMATION
    // Development and test builds can be driven by WebKitWebDriver, which starts the
    // program with this flag; release builds have no such switch.
    if (std::strcmp(argv[i], "--automation") == 0)
      options.automation = true;
#endif
  }

  // The single-instance guard comes first, while this is the process's only thread: a
  // second launch then ends without a window and without having started any thread, and
  // the guard may change the process's umask for a moment. Everything after it starts
  // threads: GTK and GLib their own, the shell's runtime its pool, WebKit its own.
  std::optional<std::string> runtime_dir;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"))
    runtime_dir = dir;
  SingleInstanceGuard guard;
  auto guarded = guard.acquire(single_instance_socket_path(build::kAppId, runtime_dir));
  if (guarded && *guarded == SingleInstanceGuard::Outcome::OtherNotified)
    return 0;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Ingrove Reraduz: the display could not be opened\n");
    return 1;
  }
  auto shell = std::make_unique<Shell>(options, guard);
  if (!guarded)
    shell->guard_error = guarded.error();
  g_set_prgname(std::string(build::kPackageName).c_str());
  g_set_application_name(std::string(build::kProductName).c_str());
  return shell->run();
}

}  // namespace reraduz::desktop
