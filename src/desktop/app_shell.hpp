#pragma once
// The shell object every part of the desktop shell works on: its windows (the launcher
// and the harness windows), the runtime and the application state. The parts live in
// files of their own and name their entry points here or in their own header; GTK's
// callbacks reach the shell through their data (each Window carries its shell).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/commands.hpp"
#include "desktop/bridge.hpp"
#include "desktop/single_instance.hpp"
#include "lib/runtime.hpp"
#include "lib/startup.hpp"

namespace reraduz::desktop {

#ifdef RERADUZ_DEV_SERVER
inline constexpr bool kDevServer = true;
#else
inline constexpr bool kDevServer = false;
#endif

class Shell;
class PendingReply;

struct Window {
  Shell* shell = nullptr;  // what every callback given this window reaches the shell by
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
  // The session a harness window was opened on (0: none); when that session ends the
  // window goes, and closing the window stops that session only.
  std::uint64_t session = 0;
  bool session_ended = false;
};

class Shell {
 public:
  struct Options {
    bool automation = false;
  };

  // The guard is acquired before the shell exists (the runtime starts threads).
  Shell(Options options, SingleInstanceGuard& guard) : guard(guard), options_(options) {}

  // Start-up, the main loop and the exit (shell.cpp).
  int run();
  void quit() {
    if (loop_running_) {
      loop_running_ = false;
      gtk_main_quit();
    }
  }

  // The windows (windows.cpp).
  Window* launcher() const { return launcher_; }
  const std::map<std::string, std::unique_ptr<Window>>& windows() const { return windows_; }
  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void show_launcher();
  Window* create_harness_window(const CreateWindow& wanted);
  void on_window_destroyed(Window* w);
  void close_windows_of(std::uint64_t session);
  WebKitWebView* on_automation_create_view();

  // A message from the launcher page (page_bridge.cpp).
  void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);

  SingleInstanceGuard& guard;

 private:
  // The steps of run (shell.cpp).
  struct EventSources {
    guint guard = 0;
    guint term = 0;
    guint interrupt = 0;
  };
  void open_launcher();
  bool prepare_state();
  EventSources watch_events();
  void exit_hook(const EventSources& sources);
  void detach_windows();

  Window* create_launcher_window();
  WebKitWebView* make_view(WebKitUserContentManager* ucm);
  Window* wrap_window(std::string label, GtkWidget* window, WebKitWebView* view);
  void answer_command(std::shared_ptr<PendingReply> reply, commands::CommandResult result,
                      const std::string& name);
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

// An icon compiled into the program, or null (windows.cpp).
GdkPixbuf* icon_from_resource(std::string_view path);

}  // namespace reraduz::desktop
