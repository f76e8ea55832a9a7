// The bridge between the launcher page and the program: carries each message of the
// launcher page to a command or a shell operation (the decisions are in bridge.cpp) and
// the answer back, on the main thread.
#include "desktop/page_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/pending_reply.hpp"
#include "desktop/shell_operations.hpp"
#include "reraduz_build.hpp"
#include "shell_config.hpp"

namespace reraduz::desktop {

namespace cfg = shell_config;

// Builds the launcher window's content manager: a reply-capable script-message handler whose
// messages go to Shell::on_bridge_message, plus a script that publishes the page's configuration
// before the page's own scripts run. on_bridge_message checks that the sender is still the
// launcher page, decodes the JSON, and routes the call either to a shell operation or to
// commands::dispatch. Every path answers through one shared PendingReply. answer_command turns a
// command's result into an ok or error envelope, and a result that arrives on a runtime thread is
// first posted to the main context.
WebKitUserContentManager* launcher_content_manager(Shell* shell) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge: only this window's content manager has it.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, std::string(cfg::kBridgeName).c_str(), nullptr);
  // The detail after "::" limits this handler to messages sent to the handler named "reraduz".
  // Returning TRUE tells WebKit that the reply has been taken, so it may be answered later through
  // PendingReply.
  g_signal_connect(ucm, "script-message-with-reply-received::reraduz",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->on_bridge_message(value, reply);
                     return TRUE;
                   }),
                   shell);
  nlohmann::json config = {{"makerSite", std::string(build::kMakerSite)}};
  // config.dump() emits JSON, which is also a valid script literal. Object.freeze stops page
  // scripts from altering the values they read.
  std::string source = "window.reraduzConfig = Object.freeze(" + config.dump() + ");";
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  return ucm;
}

void Shell::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply is wrapped first, so every early return below can still answer. It is shared, so a
  // callback that finishes after this method returns keeps the reply and its context alive.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // Only the launcher page, loaded from our own assets, may call anything.
  const char* uri = launcher_ ? webkit_web_view_get_uri(launcher_->view) : nullptr;
  // The check uses the view's current URI. A launcher that navigated elsewhere, or a state that
  // prepare_state has not set, gets kNotThisPage instead of a call.
  if (!uri || !is_launcher_page_uri(uri, kDevServer) || !state_) {
    pending->send(envelope_error(kNotThisPage));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  // If jsc_value_to_json fails, an empty string goes to the decoder, which rejects it like any
  // other malformed message.
  auto call = decode_bridge_message(json ? json : "");
  g_free(json);
  if (!call) {
    pending->send(envelope_error(call.error().sentence));
    return;
  }
  if (auto* shell_call = std::get_if<ShellCall>(&*call)) {
    run_shell_operation(*this, *shell_call, pending);
    return;
  }
  auto& command = std::get<CommandCall>(*call);
  std::string name = command.name;
  // The completion may run on the main thread, when a command finishes at once, or on a runtime
  // thread. `name` is captured by value because `command` does not outlive this call.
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
                       // The Job owns what the main-thread callback needs. The destroy notify
                       // deletes it after the callback has run, and the result is moved out inside
                       // the callback.
                       auto* job = new Job{this, std::move(pending), std::move(result), name};
                       // A null context means the global default context. GLib runs the function
                       // at once if the calling thread owns that context; otherwise it queues the
                       // function there.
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

}  // namespace reraduz::desktop
