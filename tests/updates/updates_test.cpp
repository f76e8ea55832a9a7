/*
 * Table tests for the pure helpers behind the update check, each called directly with no network.
 * is_newer compares dotted versions position by position as numbers, parse_update_manifest accepts
 * only a JSON object with a string version plus optional url and notes, and reason_phrase maps a
 * status code to its registered phrase or a fixed placeholder.
 */
#include "updates/updates.hpp"

#include <gtest/gtest.h>

namespace reraduz {
namespace {

TEST(IsNewer, Table) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.3", "0.1.3", false},
      {"0.1.4", "0.1.3", true},
      {"0.1.2", "0.1.3", false},
      {"0.2.0-beta.1", "0.1.3", true},  // pre-release words count as 0
      {"0.1.3-beta", "0.1.3", false},
      {"0.1.3.1", "0.1.3", true},
      {"0.1.3.0", "0.1.3", false},  // missing positions are 0
      {"0.1.3", "0.1.3.0", false},
      {"v1.0.0", "0.1.3", false},  // "v1" is not a number
      {"0.1.10", "0.1.3", true},   // numbers, not text
      {"0.1.9", "0.1.10", false},
      {"1.0.0+build.7", "1.0.0", true},
      {"0.1..4", "0.1.3", false},                  // empty piece is 0: 0.1.0.4 < 0.1.3
      {"18446744073709551615.0", "0.1.3", true},   // largest 64-bit value
      {"18446744073709551616.0", "0.1.3", false},  // too large: counts as 0
      {"0.1.99999999999999999999999", "0.1.3", false},
      {"", "0.1.3", false},
      {"0.1.3", "", true},
      {"0. 2", "0.1", false},  // white space makes a piece 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
  }
}

// Duplicate members reject the manifest, whichever member repeats; text after the object rejects
// it, surrounding white space does not. url and notes may be null but not a number, and unknown
// members such as "other" are ignored.
TEST(UpdateManifest, Reading) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"version":"0.1.3"})", true},
      {R"({"version":"0.2.0","url":null,"notes":null,"other":[1,2]})", true},
      {R"(  {"version":"0.2.0"}  )", true},
      {R"({"url":"https://x"})", false},
      {R"({"version":2})", false},
      {R"({"version":null})", false},
      {R"({"version":"1","url":3})", false},
      {R"({"version":"1","version":"2"})", false},
      {R"({"version":"1","url":"a","url":"b"})", false},
      {R"({"version":"1","notes":null,"notes":"b"})", false},
      {R"({"version":"1"} x)", false},
      {R"(["version"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_update_manifest(c.text).has_value(), c.readable) << c.text;
  // A readable manifest carries its three fields through unchanged.
  auto m = parse_update_manifest(R"({"version":"0.2.0","url":"https://d","notes":"Faster."})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->url, "https://d");
  EXPECT_EQ(m->notes, "Faster.");
}

// The placeholder is what the update check shows after an unregistered number such as 599. It also
// covers gaps inside a class, like 104 or 419, and codes outside 100 to 599.
TEST(ReasonPhrase, StandardCodesAndOthers) {
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(103), "Early Hints");
  EXPECT_EQ(reason_phrase(226), "IM Used");
  EXPECT_EQ(reason_phrase(308), "Permanent Redirect");
  EXPECT_EQ(reason_phrase(451), "Unavailable For Legal Reasons");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  // Every registered code has a phrase; gaps and codes outside the registry do not.
  const int registered[] = {100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208,
                            226, 300, 301, 302, 303, 304, 305, 306, 307, 308, 400, 401, 402,
                            403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415,
                            416, 417, 418, 421, 422, 423, 424, 425, 426, 428, 429, 431, 451,
                            500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};
  for (int code : registered)
    EXPECT_NE(reason_phrase(code), "<unknown status code>") << code;
  for (int code : {0, 99, 104, 209, 227, 309, 419, 420, 427, 430, 450, 509, 512, 599, 600, 999})
    EXPECT_EQ(reason_phrase(code), "<unknown status code>") << code;
}

}  // namespace
}  // namespace reraduz
