/*
 * Builds one compact JSON request body and returns it as a string. A local xorshift generator is
 * the only source of variety: it picks words for every sentence, every image character and every
 * tool-call limit. The seed is reset on each call, so the result depends only on `turns` and
 * `image_bytes`.
 */
#pragma once
// A Messages-API-like request body for the benchmarks: a system prompt, a dozen tools,
// a few thousand short turns with tool calls and results, and one large base64 image.
// Deterministic for a given size; members in the order a client library writes them.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace reraduz::bench {

inline std::string messages_body(std::size_t turns, std::size_t image_bytes) {
  using ordered = nlohmann::ordered_json;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Quotes, a newline, a tab and multi-byte UTF-8 entries make the dump write escapes and
  // non-ASCII text.
  static const char* words[] = {
      "the",        "build",       "fails",     "because",     "a",           "header",  "is",
      "missing",    "run",         "tests",     "again",       "with",        "verbose", "output",
      "\"quoted\"", "line\nbreak", "tab\there", "caf\xC3\xA9", "\xE2\x80\x94"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i)
        s += ' ';
      s += words[next() % (sizeof words / sizeof *words)];
    }
    return s;
  };
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string image(image_bytes, 'A');
  // `& 63` picks one of the 64 alphabet characters, and no padding is added, so the image is
  // exactly `image_bytes` long.
  for (char& c : image)
    c = alphabet[next() & 63];

  // An ordered_json keeps the order of insertion, so the dump writes members in the order they are
  // assigned below.
  ordered body;
  body["model"] = "claude-from-the-harness";
  body["max_tokens"] = 32000;
  // Every `sentence` and `next` call advances the shared seed, so reordering any step changes all
  // later text.
  body["system"] = ordered::array({{{"type", "text"}, {"text", sentence(400)}}});
  ordered tools = ordered::array();
  for (int t = 0; t < 12; ++t) {
    tools.push_back({{"name", "tool_" + std::to_string(t)},
                     {"description", sentence(40)},
                     {"input_schema",
                      {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", sentence(8)}}},
                         {"limit", {{"type", "integer"}, {"minimum", 0}}},
                         {"dry_run", {{"type", "boolean"}}}}},
                       {"required", {"path"}}}}});
  }
  body["tools"] = tools;
  ordered messages = ordered::array();
  messages.push_back(
      {{"role", "user"},
       {"content",
        {{{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}},
         {{"type", "text"}, {"text", sentence(20)}}}}});
  // Each turn adds two messages, so `turns` 4800 gives 9601 messages counting the first,
  // image-bearing one.
  for (std::size_t i = 0; i < turns; ++i) {
    // The same id links the tool_use to the tool_result that follows it.
    const std::string id = "toolu_" + std::to_string(100000 + i);
    messages.push_back({{"role", "assistant"},
                        {"content",
                         {{{"type", "text"}, {"text", sentence(70)}},
                          {{"type", "tool_use"},
                           {"id", id},
                           {"name", "tool_" + std::to_string(i % 12)},
                           {"input",
                            {{"path", "src/module_" + std::to_string(i) + ".cpp"},
                             {"limit", static_cast<int>(next() % 4000)},
                             {"dry_run", (i & 1) != 0}}}}}}});
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "tool_result"},
                           {"tool_use_id", id},
                           {"content", sentence(170)},
                           {"is_error", false}}}}});
  }
  body["messages"] = messages;
  body["thinking"] = {{"type", "enabled"}, {"budget_tokens", 16000}};
  body["stream"] = true;
  body["metadata"] = {{"user_id", "bench"}};
  body["temperature"] = 0.7;
  return body.dump();
}

}  // namespace reraduz::bench
