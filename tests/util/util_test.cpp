/*
 * Tests the small shared utilities: UTF-8 checking with lossy repair, a strict JSON reader and
 * quoter, one text form for OS error codes from every error type, random identifiers, and an
 * asynchronous mutex. Each helper is called directly; only the mutex test runs coroutines, on one
 * io_context whose run() returns once all of them have finished.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/async_mutex.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace reraduz {
namespace {

// Repair does not always give one replacement per bad sequence: as the overlong and surrogate
// cases show, several replacements can stand for one sequence, while a sequence cut short, at the
// end or before an ASCII byte, gives a single replacement and the following byte is kept.
TEST(Utf8, ValidityAndLossyReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated at the end
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// Strict means rejecting duplicate keys within one object at any depth, anything but white space
// after the document, invalid UTF-8, and a raw NUL anywhere. Cases with a NUL pass an explicit
// length, because a literal converted without one would stop at the NUL.
TEST(StrictJson, RejectsWhatALenientReaderWouldAccept) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" {\"a\":[1,{\"b\":2}]}\n\t", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":1}])", true},  // equal keys in sibling objects are fine
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"{\"a\":\"\xFF\"}", false},
      {"", false},
      // A raw NUL byte is never part of a document, wherever it stands.
      {std::string("{\"a\":1}\0garbage", 15), false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("[1]\n\0", 5), false},
      {std::string("\0{\"a\":1}", 8), false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {std::string("\xEF\xBB\xBF{\"a\":1}\0x", 12), false},
      // An escaped NUL in a string, and a leading byte-order mark, are legal JSON.
      {R"({"a":"x\u0000y"})", true},
      {"\xEF\xBB\xBF{\"a\":1}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json_strict(c.text).ok(), c.readable) << c.text;
  }
  // A document nested 100000 deep is refused even though its brackets balance, so nesting depth is
  // bounded.
  EXPECT_FALSE(parse_json_strict(std::string(100000, '[') + std::string(100000, ']')).ok());
}

TEST(StrictJson, QuoteUsesTheSmallestEscapeSet) {
  EXPECT_EQ(json_quote("a\"\\/\x7f\x01\b\t\n\f\r\xC3\xA9"),
            "\"a\\\"\\\\/\x7f\\u0001\\b\\t\\n\\f\\r\xC3\xA9\"");
}

// os_error_text gives identical text for a raw errno, std error codes and Boost codes in the
// system category, ending with the number in parentheses, the form the profile failures elsewhere
// compare against.
TEST(OsErrorText, EveryWayAnErrorArrivesReadsTheSame) {
  const std::string in_use = os_error_text(EADDRINUSE);
  EXPECT_TRUE(in_use.ends_with(" (os error 98)")) << in_use;
  EXPECT_EQ(os_error_text(std::error_code(EADDRINUSE, std::system_category())), in_use);
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::address_in_use)), in_use);
  EXPECT_EQ(os_error_text(boost::system::error_code(EADDRINUSE, boost::system::system_category())),
            in_use);
  EXPECT_EQ(os_error_text(make_error_code(boost::asio::error::address_in_use)), in_use);
  // Codes outside the system's categories keep their own words.
  const boost::system::error_code eof = make_error_code(boost::asio::error::eof);
  EXPECT_EQ(os_error_text(eof), eof.message());
}

// A version 4 UUID has '4' at offset 14 and one of 8, 9, a or b at offset 19; the token is 64
// lowercase hex digits and differs between calls.
TEST(Random, UuidIsVersionFourAndTokenIsSixtyFourHexDigits) {
  std::string u = new_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  std::string t = new_local_token();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, new_local_token());
}

// Five coroutines each hold the lock across a 5 ms timer wait. inside counts holders and must be 1
// on entry, so a second holder during any wait would fail. The order check shows the lock is
// granted in the order lock() was called, which here is spawn order.
TEST(AsyncMutex, HoldersNeverOverlapAndWaitersGoInOrder) {
  boost::asio::io_context ctx;
  AsyncMutex m(ctx.get_executor());
  std::vector<int> order;
  int inside = 0;
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> boost::asio::awaitable<void> {
          // The guard g releases the lock only when the coroutine ends, after order is recorded
          // and inside decremented.
          auto g = co_await m.lock();
          EXPECT_EQ(++inside, 1);
          boost::asio::steady_timer t(ctx, std::chrono::milliseconds(5));
          co_await t.async_wait(boost::asio::use_awaitable);
          order.push_back(i);
          --inside;
        },
        boost::asio::detached);
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace reraduz
