/*
 * Checks the pure helpers of the desktop bridge, with no window or web view involved. Incoming
 * page text is decoded by decode_bridge_message into either a CommandCall (a "cmd" name with
 * object arguments) or a ShellCall (an "op" name carrying its whole message). A ShellCall's
 * message is then read by the per-operation decoders (decode_label, decode_create_window,
 * decode_open_url, decode_picker_title). Answers go back as the ok or error envelopes. Failures
 * are compared by their sentence constants, such as kUnreadableRequest and kNotAWebAddress.
 */
#include "desktop/bridge.hpp"

#include <gtest/gtest.h>

#include "shell_config.hpp"

namespace reraduz::desktop {
namespace {

TEST(Labels, HarnessWindowRule) {
  struct Case {
    const char* label;
    bool harness;
  };
  // The "reraduz-" prefix is matched case-sensitively and only at the start of the label; any
  // suffix, even an empty one, is accepted.
  const Case cases[] = {
      {"reraduz-", true},  // eight characters, empty suffix
      {"reraduz-0123abcd", true},
      {"reraduz-automation-1", true},
      {"reraduz", false},
      {"setup", false},
      {"Reraduz-0123abcd", false},
      {"xreraduz-0123abcd", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_harness_label(c.label), c.harness) << c.label;
}

TEST(Addresses, PageSenderAndSchemes) {
  EXPECT_TRUE(is_launcher_page_uri("reraduz://app/index.html", false));
  EXPECT_TRUE(is_launcher_page_uri("reraduz://app/", false));
  EXPECT_FALSE(is_launcher_page_uri("reraduz://app", false));
  EXPECT_FALSE(is_launcher_page_uri("reraduz://app.example/index.html", false));
  EXPECT_FALSE(is_launcher_page_uri("reraduz://other/index.html", false));
  EXPECT_FALSE(is_launcher_page_uri("http://127.0.0.1:5000/", false));
  EXPECT_FALSE(is_launcher_page_uri("http://localhost:5273/", false));
  EXPECT_TRUE(is_launcher_page_uri("http://localhost:5273/", true));
  EXPECT_FALSE(is_launcher_page_uri("http://localhost:52730/", true));

  EXPECT_TRUE(is_page_scheme_uri("reraduz://app/index.html"));
  // The scheme is compared case-insensitively but must match in full, so "reraduzx" fails.
  EXPECT_TRUE(is_page_scheme_uri("ReRaDuZ://app/index.html"));
  EXPECT_FALSE(is_page_scheme_uri("http://reraduz/"));
  EXPECT_FALSE(is_page_scheme_uri("reraduzx://app/"));
  EXPECT_FALSE(is_page_scheme_uri(""));

  struct Case {
    const char* url;
    bool https;
    bool web;
  };
  const Case cases[] = {
      {"https://ingrove.io/download.html", true, true},
      {"HTTPS://ingrove.io/", true, true},
      {"http://127.0.0.1:4100/", false, true},
      {"https://", false, false},
      {"https:///path", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"reraduz://app/index.html", false, false},
      {"data:text/html,hi", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_https_url(c.url), c.https) << c.url;
    EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  }
}

TEST(Messages, CommandsAndOperations) {
  auto cmd = decode_bridge_message(R"({"cmd":"list_projects","args":{"a":1}})");
  ASSERT_TRUE(cmd);
  auto* call = std::get_if<CommandCall>(&*cmd);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "list_projects");
  EXPECT_EQ(call->args, nlohmann::json({{"a", 1}}));

  // Missing "args" and "args": null both decode to an empty object, so command handlers always
  // receive an object.
  for (const char* no_args : {R"({"cmd":"app_version"})", R"({"cmd":"app_version","args":null})"}) {
    auto m = decode_bridge_message(no_args);
    ASSERT_TRUE(m) << no_args;
    EXPECT_EQ(std::get<CommandCall>(*m).args, nlohmann::json::object()) << no_args;
  }

  auto op = decode_bridge_message(R"({"op":"window.exists","label":"setup"})");
  ASSERT_TRUE(op);
  auto* shell = std::get_if<ShellCall>(&*op);
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(shell->op, "window.exists");
  EXPECT_EQ(decode_label(shell->message).value(), "setup");

  // Each of these gives the same kUnreadableRequest sentence. They cover a top-level value that is
  // not an object, both keys or neither, a non-string name, "args" that is not an object, a
  // duplicate key and trailing text after the JSON.
  const char* unreadable[] = {
      "",
      "null",
      "\"list_projects\"",
      "[]",
      "{}",
      R"({"cmd":"a","op":"b"})",
      R"({"cmd":7})",
      R"({"op":null})",
      R"({"cmd":"a","args":[1]})",
      R"({"cmd":"a","args":"x"})",
      R"({"cmd":"a","cmd":"b"})",
      R"({"cmd":"a"} trailing)",
  };
  for (const char* text : unreadable) {
    auto m = decode_bridge_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().sentence, kUnreadableRequest) << text;
  }
}

TEST(Messages, Envelopes) {
  EXPECT_EQ(envelope_ok(nullptr), R"({"ok":true,"value":null})");
  nlohmann::ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = "\u2014";
  EXPECT_EQ(envelope_ok(v), "{\"ok\":true,\"value\":{\"zeta\":1,\"alpha\":\"\u2014\"}}");
  EXPECT_EQ(envelope_error("That folder could not be opened."),
            R"({"ok":false,"error":"That folder could not be opened."})");
}

TEST(Operations, OnlyTheGrantedOnes) {
  // The granted set is exactly shell_config::kGrantedOperations; any other name, including the
  // empty one, is refused.
  for (auto op : shell_config::kGrantedOperations)
    EXPECT_TRUE(is_granted_operation(op)) << op;
  for (const char* op : {"window.close", "window.setTitle", "window.setSize", "dialog.message",
                         "dialog.ask", "dialog.confirm", "dialog.save", "opener.openPath", ""})
    EXPECT_FALSE(is_granted_operation(op)) << op;
}

TEST(Operations, CreateWindowArguments) {
  auto good = decode_create_window({{"label", "reraduz-0123abcd"},
                                    {"url", "http://127.0.0.1:4100/"},
                                    {"title", "Demo \u2014 Ingrove Reraduz"},
                                    {"width", 1280},
                                    {"height", 860}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->label, "reraduz-0123abcd");
  EXPECT_EQ(good->title, "Demo \u2014 Ingrove Reraduz");
  EXPECT_EQ(good->width, 1280);
  EXPECT_EQ(good->height, 860);

  // A width or height that is negative or not a number falls back to the harness defaults instead
  // of failing the request.
  auto sized = decode_create_window(
      {{"label", "reraduz-x"}, {"url", "https://a.example/"}, {"width", -5}, {"height", "tall"}});
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->width, shell_config::kHarnessWidth);
  EXPECT_EQ(sized->height, shell_config::kHarnessHeight);

  struct Bad {
    nlohmann::json message;
    std::string_view sentence;
  };
  // A bad label gives kNotAHarnessLabel and a non-web URL gives kNotAWebAddress. A missing field,
  // or a field of the wrong type, gives kUnreadableRequest.
  const Bad bad[] = {
      {{{"label", "setup"}, {"url", "http://127.0.0.1:1/"}}, kNotAHarnessLabel},
      {{{"label", "reraduz"}, {"url", "http://127.0.0.1:1/"}}, kNotAHarnessLabel},
      {{{"label", "reraduz-1"}, {"url", "reraduz://app/index.html"}}, kNotAWebAddress},
      {{{"label", "reraduz-1"}, {"url", "file:///etc/passwd"}}, kNotAWebAddress},
      {{{"label", "reraduz-1"}, {"url", "javascript:1"}}, kNotAWebAddress},
      {{{"label", "reraduz-1"}}, kUnreadableRequest},
      {{{"url", "http://127.0.0.1:1/"}}, kUnreadableRequest},
      {{{"label", 5}, {"url", "http://127.0.0.1:1/"}}, kUnreadableRequest},
  };
  for (const auto& b : bad) {
    auto r = decode_create_window(b.message);
    ASSERT_FALSE(r) << b.message.dump();
    EXPECT_EQ(r.error().sentence, b.sentence) << b.message.dump();
  }
}

TEST(Operations, OpenUrlAndPicker) {
  EXPECT_EQ(decode_open_url({{"url", "https://ingrove.io/download.html"}}).value(),
            "https://ingrove.io/download.html");
  // Only https with a host is opened; plain http, file, mailto and a hostless https all give
  // kOnlyHttps, while a missing url is unreadable.
  for (const char* url : {"http://ingrove.io/", "file:///etc/passwd", "mailto:a@b.c", "https://"}) {
    auto r = decode_open_url({{"url", url}});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().sentence, kOnlyHttps) << url;
  }
  EXPECT_EQ(decode_open_url(nlohmann::json::object()).error().sentence, kUnreadableRequest);

  EXPECT_EQ(decode_picker_title({{"title", "Choose a project folder"}}), "Choose a project folder");
  // A missing title and an empty title both fall back to the default picker title.
  EXPECT_EQ(decode_picker_title(nlohmann::json::object()), "Choose a project folder");
  EXPECT_EQ(decode_picker_title({{"title", ""}}), "Choose a project folder");
}

}  // namespace
}  // namespace reraduz::desktop
