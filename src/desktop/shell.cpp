// Start and exit: the desktop shell's entry (the single-instance guard, GTK), the start-up
// steps of the shell and its main loop, and the exit hook.
#include "desktop/shell.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "credentials/credentials.hpp"
#include "desktop/app_shell.hpp"
#include "desktop/menu.hpp"
#include "desktop/web_context.hpp"
#include "http/client.hpp"
#include "lib/log.hpp"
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

// A copy that cannot make sure it is the only one does not run: two copies would write
// the same project list. It says why on standard error, in the log and in a dialog
// (when there is a display), and ends with status 1.
int refuse_to_run(const GuardError& error, int& argc, char**& argv) {
  const std::string why =
      error.detail +
      " Only one copy of Ingrove Reraduz may run at a time, so that your project "
      "list is never written by two at once.";
  std::fprintf(stderr, "Ingrove Reraduz cannot start: %s\n", why.c_str());
  if (auto data_dir = data_dir_for(StartupEnv::from_process())) {
    prepare_log(*data_dir);
    append_log("app", "cannot start: " + why);
  }
  if (gtk_init_check(&argc, &argv)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "Ingrove Reraduz cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", why.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(build::kProductName).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  return 1;
}

gboolean on_guard_readable(gint, GIOCondition, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->guard.accept_pending([shell] { shell->show_launcher(); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

int Shell::run() {
  open_launcher();
  if (!prepare_state()) {
    detach_windows();
    runtime_.shutdown();
    return 1;
  }
  const EventSources sources = watch_events();
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
  exit_hook(sources);
  return 0;
}

// The shell creates the launcher window first, then runs the start-up steps.
void Shell::open_launcher() {
  reraduz_register_resource();
  if (GdkPixbuf* icon = icon_from_resource(cfg::kIconResource)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  follow_system_theme();
  context_ = make_web_context(this, options_.automation);
  create_launcher_window();
}

// The start-up steps; false (said on stderr) when the application cannot run.
bool Shell::prepare_state() {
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
    return false;
  }
  state_ = std::move(prepared).value();
  state_->proxy_executor = runtime_.relay_executor();
  state_->blocking_executor = runtime_.blocking_executor();
  // A session that ends takes its windows with it, on the main loop.
  state_->session->on_leave([this](std::uint64_t generation) {
    struct Ended {
      Shell* shell;
      std::uint64_t generation;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer data) -> gboolean {
          auto* e = static_cast<Ended*>(data);
          e->shell->close_windows_of(e->generation);
          return G_SOURCE_REMOVE;
        },
        new Ended{this, generation}, +[](gpointer data) { delete static_cast<Ended*>(data); });
  });
  install_menu(launcher_);
  return true;
}

// What the main loop answers besides the windows: a second launch, SIGTERM and SIGINT.
Shell::EventSources Shell::watch_events() {
  EventSources sources;
  if (guard.listen_fd() >= 0)
    sources.guard = g_unix_fd_add(guard.listen_fd(), G_IO_IN, on_guard_readable, this);
  auto quit_on_signal = +[](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->quit();
    return G_SOURCE_CONTINUE;
  };
  sources.term = g_unix_signal_add(SIGTERM, quit_on_signal, this);
  sources.interrupt = g_unix_signal_add(SIGINT, quit_on_signal, this);
  return sources;
}

// The exit hook: stop the open project, then "exited" last.
void Shell::exit_hook(const EventSources& sources) {
  if (sources.guard)
    g_source_remove(sources.guard);
  runtime_.block_on(reraduz::close_open_project(state_));
  detach_windows();
  // Nothing runs on the runtime after this. What is still pending there (a command, a call
  // the stopped proxy was still relaying) is destroyed with the runtime, which ends its
  // transfers first; the state (the clients, the session slot) goes before the runtime.
  runtime_.shutdown();
  state_.reset();
  // Only now may a new launch become the running copy: no command of this one can still
  // write the project list.
  guard.release();
  append_log("app", "exited");
  // Last: without these sources a signal takes its default action again.
  g_source_remove(sources.term);
  g_source_remove(sources.interrupt);
}

// From now on a window that goes away is no longer the shell's business.
void Shell::detach_windows() {
  exiting_ = true;
  for (auto& [label, w] : windows_)
    g_signal_handlers_disconnect_by_data(w->window, w.get());
}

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
  auto guarded =
      guard.acquire(single_instance_socket_path(build::kAppId, runtime_dir, ::geteuid()));
  if (!guarded)
    return refuse_to_run(guarded.error(), argc, argv);
  if (*guarded == SingleInstanceGuard::Outcome::OtherNotified)
    return 0;

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running Ingrove Reraduz: the display could not be opened\n");
    return 1;
  }
  auto shell = std::make_unique<Shell>(options, guard);
  g_set_prgname(std::string(build::kPackageName).c_str());
  g_set_application_name(std::string(build::kProductName).c_str());
  return shell->run();
}

}  // namespace reraduz::desktop
