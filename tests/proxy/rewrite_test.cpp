// The body rewrite, called as the proxy calls it: the body received into the proxy's own
// buffer through Beast's string body, with its declared length or in chunks.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "proxy/rewrite.hpp"

// While a test sets it, allocations of this many bytes or more fail (as when memory runs
// out); the rest allocate as usual.
std::atomic<std::size_t> refuse_from{std::numeric_limits<std::size_t>::max()};

// While a thread sets it, that thread's allocations of this many bytes or more are counted.
thread_local std::size_t count_from = std::numeric_limits<std::size_t>::max();
thread_local int counted = 0;

void* allocate(std::size_t n) noexcept {
  if (n >= count_from) {
    ++counted;
  }
  return n >= refuse_from.load(std::memory_order_relaxed) ? nullptr : std::malloc(n == 0 ? 1 : n);
}

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) {
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace reraduz::proxy {
namespace {

constexpr std::string_view kModel = "claude-pinned";

// The body as the proxy holds it once received: announced with a content-length, or (chunk
// > 0) sent in chunks of that many bytes, which the string body appends as they come.
std::string received(std::string_view bytes, std::size_t chunk = 0) {
  namespace http = boost::beast::http;
  http::request<http::string_body> req;
  req.body() = request_body_buffer(chunk == 0 ? bytes.size() : 0);
  http::string_body::reader reader(req, req.body());
  boost::beast::error_code ec;
  reader.init(chunk == 0 ? boost::optional<std::uint64_t>(bytes.size()) : boost::none, ec);
  const std::size_t step = chunk == 0 ? 65536 : chunk;
  for (std::size_t at = 0; at < bytes.size() && !ec; at += step) {
    reader.put(boost::asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)), ec);
  }
  reader.finish(ec);
  EXPECT_FALSE(ec) << ec.message();
  return std::move(req.body());
}

std::string pin(std::string_view body, bool supports_thinking = true,
                std::string_view model = kModel, std::size_t chunk = 0) {
  return rewrite_body(received(body, chunk), model, supports_thinking);
}

std::string deep(int levels, std::string_view open, std::string_view close, std::string_view core) {
  std::string s;
  for (int i = 0; i < levels; ++i)
    s += open;
  s += core;
  for (int i = 0; i < levels; ++i)
    s += close;
  return s;
}

TEST(Rewrite, PinsTheModelSortsMembersAndWritesCompactly) {
  struct Case {
    const char* name;
    std::string in;
    bool supports_thinking;
    std::string out;
  };
  const Case cases[] = {
      {"another model replaced", R"({"model":"other","max_tokens":5})", true,
       R"({"max_tokens":5,"model":"claude-pinned"})"},
      {"missing model added", R"({"messages":[]})", true,
       R"({"messages":[],"model":"claude-pinned"})"},
      {"thinking dropped", R"({"thinking":{"type":"enabled","budget_tokens":1024},"a":1})", false,
       R"({"a":1,"model":"claude-pinned"})"},
      {"thinking kept", R"({"thinking":{"type":"enabled","budget_tokens":1024}})", true,
       R"({"model":"claude-pinned","thinking":{"budget_tokens":1024,"type":"enabled"}})"},
      {"only the top-level thinking goes", R"({"x":{"thinking":1}})", false,
       R"({"model":"claude-pinned","x":{"thinking":1}})"},
      {"members in byte order at every level, white space gone",
       " { \"z\" : [ { \"b\" : 1 , \"a\" : 2 } ] ,\n\t\"Z\" : { \"y\":null, \"x\":true } } ", true,
       R"({"Z":{"x":true,"y":null},"model":"claude-pinned","z":[{"a":2,"b":1}]})"},
      {"byte order puts non-ASCII names last", "{\"\xC3\xA9\":1,\"z\":2,\"a\":3}", true,
       "{\"a\":3,\"model\":\"claude-pinned\",\"z\":2,\"\xC3\xA9\":1}"},
      {"a name given twice keeps its last value", R"({"a":1,"b":2,"a":{"c":3}})", true,
       R"({"a":{"c":3},"b":2,"model":"claude-pinned"})"},
      {"numbers kept as read",
       R"({"i":-9223372036854775808,"u":18446744073709551615,"f":1.5,"g":1.0,"e":1e300,"h":0.1,"n":-0.0,"k":2E-5})",
       true,
       R"({"e":1e+300,"f":1.5,"g":1.0,"h":0.1,"i":-9223372036854775808,"k":2e-05,"model":"claude-pinned","n":-0.0,"u":18446744073709551615})"},
      {"strings with the smallest escape set",
       R"({"s":"q\" b\\ s\/ \u00e9 \ud83d\ude00 \n\t\r\b\f \u0001\u001f \u007f"})", true,
       "{\"model\":\"claude-pinned\",\"s\":\"q\\\" b\\\\ s/ \xC3\xA9 \xF0\x9F\x98\x80 "
       "\\n\\t\\r\\b\\f \\u0001\\u001f \x7F\"}"},
      {"escaped names are compared unescaped", R"({"\u0062":1,"a":2})", true,
       R"({"a":2,"b":1,"model":"claude-pinned"})"},
      {"empty containers", R"({"o":{},"a":[],"s":""})", true,
       R"({"a":[],"model":"claude-pinned","o":{},"s":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pin(c.in, c.supports_thinking), c.out);
    EXPECT_EQ(pin(c.in, c.supports_thinking, kModel, 3), c.out) << "chunked";
  }
}

// Every body a JSON reader takes as an object is pinned, also what a lenient reader takes:
// what cannot be written in canonical form stays as it was written.
TEST(Rewrite, PinsEveryDocumentAReaderTakesAsAnObject) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    bool supports_thinking = true;
  };
  const std::string pinned = R"("model":"claude-pinned")";
  std::string deep_objects_out = deep(100000, "{\"a\":", ",\"b\":0}", "1");
  deep_objects_out.insert(deep_objects_out.size() - 1, "," + pinned);
  const Case cases[] = {
      {"a number beyond a double", R"({"a":1e400,"model":"x"})", "{\"a\":1e400," + pinned + "}"},
      {"integers beyond 64 bits", R"({"u":18446744073709551616,"i":-9223372036854775809})",
       "{\"i\":-9223372036854775809," + pinned + ",\"u\":18446744073709551616}"},
      {"numbers too small for a double as written, zeros as zeros",
       R"({"a":-1e-400,"b":1E-400,"c":0.0,"d":-0.0,"e":0e5,"f":-0,"g":1.5,"h":5e-324})",
       R"({"a":-1e-400,"b":1E-400,"c":0.0,"d":-0.0,"e":0.0,"f":0,"g":1.5,"h":5e-324,)" + pinned +
           "}"},
      {"NaN and the infinities as written", R"({"a":[NaN,Infinity,-Infinity],"model":"x"})",
       "{\"a\":[NaN,Infinity,-Infinity]," + pinned + "}"},
      {"lone surrogate escapes as written",
       R"({"h":"\ud800","l":"x\uDC00y","r":"\udc00\ud800","p":"\ud800\ud83d\ude00","q":"\ud83d\u0041"})",
       R"({"h":"\ud800","l":"x\uDC00y",)" + pinned +
           R"(,"p":"\ud800)"
           "\xF0\x9F\x98\x80"
           R"(","q":"\ud83dA","r":"\udc00\ud800"})"},
      {"names with lone surrogates, in the order of their encoded bytes",
       R"({"\uffff":2,"\ud800":1,"z":3})",
       "{" + pinned +
           R"(,"z":3,"\ud800":1,)"
           "\"\xEF\xBF\xBF\":2}"},
      {"a byte-order mark dropped", "\xEF\xBB\xBF {\"model\":\"x\"}", "{" + pinned + "}"},
      {"ill-formed UTF-8 kept byte for byte",
       "{\"a\":\"\xFF\xC0\x80\xED\xA0\x80\xE2\x82\",\"\xFE\":1,\"model\":\"x\"}",
       "{\"a\":\"\xFF\xC0\x80\xED\xA0\x80\xE2\x82\"," + pinned + ",\"\xFE\":1}"},
      {"raw control characters escaped", "{\"a\":\"raw\n\x01\t\"}",
       "{\"a\":\"raw\\n\\u0001\\t\"," + pinned + "}"},
      {"content after the object dropped", R"({"model":"x"} trailing)", "{" + pinned + "}"},
      {"a second object dropped", R"({"a":1}{"model":"x"})", "{\"a\":1," + pinned + "}"},
      {"escaped names read unescaped", R"({"mod\u0065l":"x","\u006dodel":"y","\u0062":1})",
       "{\"b\":1," + pinned + "}"},
      {"model given twice", R"({"model":"x","a":1,"model":"y"})", "{\"a\":1," + pinned + "}"},
      {"model in other cases", R"({"Model":"x","MODEL":"y","mOdEl":"z","a":[]})",
       "{\"a\":[]," + pinned + "}"},
      {"thinking escaped or in other cases",
       R"({"thinkin\u0067":{},"Thinking":1,"thin\u212aing":2,"th\u0131nking":3,"a":1})",
       "{\"a\":1," + pinned + "}", false},
      {"names merely like model or thinking stay",
       R"({"models":1,"mode":2,"model ":3,"\u212amodel":4,"thinkin":5})",
       R"({"mode":2,)" + pinned +
           R"(,"model ":3,"models":1,"thinkin":5,)"
           "\"\xE2\x84\xAAmodel\":4}",
       false},
      {"nesting to the fast reader's bound",
       "{\"a\":" + deep(254, "[", "]", "{\"b\":1,\"a\":0}") + "}",
       "{\"a\":" + deep(254, "[", "]", "{\"a\":0,\"b\":1}") + "," + pinned + "}"},
      {"nesting past it", "{\"model\":1,\"a\":" + deep(300, "[", "]", "{\"b\":1,\"a\":0}") + "}",
       "{\"a\":" + deep(300, "[", "]", "{\"a\":0,\"b\":1}") + "," + pinned + "}"},
      {"arrays 100000 deep", "{\"model\":1,\"a\":" + deep(100000, "[", "]", "") + "}",
       "{\"a\":" + deep(100000, "[", "]", "") + "," + pinned + "}"},
      {"objects 100000 deep", deep(100000, "{\"b\":0,\"a\":", "}", "1"), deep_objects_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pin(c.in, c.supports_thinking), c.out);
    EXPECT_EQ(pin(c.in, c.supports_thinking, kModel, 7), c.out) << "chunked";
  }
}

TEST(Rewrite, ForwardsWhatHoldsNoObjectUnchanged) {
  std::string unclosed = deep(100000, "{\"a\":", "}", "1");
  unclosed.pop_back();
  const std::string cases[] = {
      "",
      "  \n",
      "[1,2,3]",
      "\"a string\"",
      "42",
      "null",
      "not json at all",
      "\xEF\xBB\xBF[{\"model\":\"x\"}]",
      "\xEF\xBB\xBF\xEF\xBB\xBF{}",  // a second mark is no white space
      std::string("\0{}", 3),
      "\x0B{}",
      R"({"model":"x",})",
      R"({"a":[1,]})",
      R"({"a":1)",
      R"({"a" 1})",
      R"({a:1})",
      R"({'a':1})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":+1})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":nan})",
      R"({"a":-NaN})",
      R"({"a":infinity})",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\ud800\u12G4"})",
      R"({"a":"unterminated})",
      "{\"a\":\"x\\",
      deep(100000, "[", "]", "{}"),
      unclosed,
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in.substr(0, 60));
    EXPECT_EQ(pin(in), in);
    EXPECT_EQ(pin(in, true, kModel, 7), in) << "chunked";
  }
}

// The escape scan works on blocks of 16 and 64 bytes: every special byte must be found
// wherever it falls in a block, and the bytes around it copied intact.
TEST(Rewrite, EscapesAreFoundAtEveryOffset) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1F", "\xC3\xA9"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 140; ++at) {
      std::string text(150, 'x');
      text.replace(at, 1, special);
      const nlohmann::json in = {{"text", text}};
      const auto back = nlohmann::json::parse(pin(in.dump()));
      ASSERT_EQ(back.at("text").get<std::string>(), text) << "offset " << at;
    }
  }
}

// Long strings go out in pieces of a few KiB: escapes on either side of a piece's edge, a
// string made only of bytes that grow sixfold, and output room running short mid-string.
TEST(Rewrite, LongStringsAreEscapedAcrossPieces) {
  std::vector<std::string> texts;
  for (std::size_t size : {4095u, 4096u, 4097u, 8199u, 20000u}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4096}, size - 1}) {
      if (at >= size)
        continue;
      std::string text(size, 'q');
      text[at] = '"';
      if (at + 1 < size)
        text[at + 1] = '\x01';
      texts.push_back(std::move(text));
    }
  }
  texts.emplace_back(12000, '\x1F');  // every byte becomes \u001f
  std::string mixed;
  for (int i = 0; i < 3000; ++i)
    mixed += i % 3 == 0 ? "\n\xC3\xA9\\" : "abcdefgh";
  texts.push_back(mixed);
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const std::string in = nlohmann::json{{"text", text}, {"a", 1}}.dump();
    EXPECT_EQ(pin(in), nlohmann::json({{"a", 1}, {"model", kModel}, {"text", text}}).dump());
  }
}

// The output is written into the body's own storage, which holds the body and the parser's
// padding: an output much longer than the body must grow it, never write past it.
TEST(Rewrite, OutputLongerThanTheBodyGrowsTheBuffer) {
  std::string numbers = "{\"a\":[1e2", hundreds = "{\"a\":[100.0";  // 1e2 goes out as 100.0
  for (int i = 0; i < 1000; ++i) {
    numbers += ",1e2";
    hundreds += ",100.0";
  }
  numbers += "]}";
  hundreds += "],\"model\":\"claude-pinned\"}";
  const std::string long_model(5000, 'm');
  const std::string quotes(700, '"');  // each grows to \"
  struct Case {
    const char* name;
    std::string in;
    std::string model;
    std::string out;
  };
  const Case cases[] = {
      {"numbers that grow", numbers, std::string(kModel), hundreds},
      {"a long model", R"({"model":"x"})", long_model, "{\"model\":\"" + long_model + "\"}"},
      {"a model that grows when escaped", "{}", quotes,
       "{\"model\":\"" + deep(700, "\\\"", "", "") + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {0, 1, 1000}) {
      EXPECT_EQ(pin(c.in, true, c.model, chunk), c.out) << "chunk " << chunk;
    }
  }
}

// A body received with its declared length has the parser's padding after it, so the parser
// reads it where it lies; one that grew in chunks without that room is copied first. Each
// rewrite runs on a thread of its own, whose parser has never seen a body; the output is as
// long as the body, so that the writer needs no room of its own.
TEST(Rewrite, ABodyReceivedWithItsLengthIsReadWhereItLies) {
  const std::string text(64 * 1024, 'x');
  const std::string in = R"({"a":")" + text + R"(","model":"claude-pinnex"})";
  const std::string out = R"({"a":")" + text + R"(","model":"claude-pinned"})";
  auto big_allocations = [&](std::string body) {
    int n = 0;
    std::thread([&] {
      count_from = in.size();
      const std::string rewritten = rewrite_body(std::move(body), kModel, true);
      count_from = std::numeric_limits<std::size_t>::max();
      n = counted;
      EXPECT_EQ(rewritten, out);
    }).join();
    return n;
  };
  std::string padded = received(in);
  ASSERT_GE(padded.capacity() - padded.size(), 64u);
  std::string tight;
  tight.reserve(in.size());
  tight = in;
  ASSERT_LT(tight.capacity() - tight.size(), 64u);
  EXPECT_EQ(big_allocations(std::move(padded)) + 1, big_allocations(std::move(tight)));
}

TEST(Rewrite, TheModelIsEscapedAsAnyString) {
  EXPECT_EQ(pin("{}", true, "we\"ird\n"), "{\"model\":\"we\\\"ird\\n\"}");
}

TEST(Rewrite, LargeBodiesUseTheirOwnParser) {
  // Over the size the per-thread parser keeps: an image-like string of 3 MB.
  const std::string image(3 * 1024 * 1024, 'A');
  const std::string in = R"({"messages":[{"content":[{"source":{"data":")" + image +
                         R"(","type":"base64"},"type":"image"}],"role":"user"}],"model":"m"})";
  EXPECT_EQ(pin(in),
            R"({"messages":[{"content":[{"source":{"data":")" + image +
                R"(","type":"base64"},"type":"image"}],"role":"user"}],"model":"claude-pinned"})");
}

// Whichever allocation fails, what goes out is the pinned body or nothing at all, never the
// body as it came.
TEST(Rewrite, RunningOutOfMemoryNeverSendsTheBodyUnpinned) {
  const std::string image(3 * 1024 * 1024, 'A');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"read by simdjson", R"({"model":"theirs","data":")" + image + R"("})",
       R"({"data":")" + image + R"(","model":"claude-pinned"})"},
      {"read by the lenient reader", R"({"model":"theirs","n":1e400,"data":")" + image + R"("})",
       R"({"data":")" + image + R"(","model":"claude-pinned","n":1e400})"},
  };
  for (const Case& c : cases) {
    for (std::size_t limit :
         {std::size_t{1} << 10, std::size_t{1} << 20, std::size_t{4} << 20, std::size_t{8} << 20}) {
      SCOPED_TRACE(testing::Message() << c.name << ", allocations from " << limit << " fail");
      release_rewrite_memory();  // no parser kept from before
      std::string body = received(c.in);
      refuse_from = limit;
      const std::string out = rewrite_body(std::move(body), kModel, true);
      refuse_from = std::numeric_limits<std::size_t>::max();
      EXPECT_TRUE(out.empty() || out == c.out) << out.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace reraduz::proxy
