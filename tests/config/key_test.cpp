/*
 * Checks the API key format rules through key_looks_valid, gateway_base_url, trim_white_space and
 * key_prefix, mostly as tables of cases run in a loop. The cases expect a well-formed key to be
 * qtx_, an optional label of lower-case letters or digits up to eight long followed by an
 * underscore, then exactly 40 lower-case hex digits, with white space around it trimmed first. A
 * valid key yields a gateway URL on build::kDomain, where a label becomes a label-console host.
 * key_looks_valid must agree with whether gateway_base_url returns a value.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/key.hpp"
#include "reraduz_build.hpp"

namespace reraduz {
namespace {

// Forty lower-case hex digits, the length of the key body; cases below cut it to 39 or extend it
// to 41 to probe the exact count.
const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";

// URL expected for a key with no label: the console host directly under the build's domain.
std::string production_url() {
  return "https://console." + std::string(build::kDomain) + "/gateway";
}
std::string labelled_url(const std::string& label) {
  return "https://" + label + "-console." + std::string(build::kDomain) + "/gateway";
}

TEST(KeyFormat, WellFormedAndIllFormedKeys) {
  // One input and what it should give; base_url also decides whether key_looks_valid must say
  // true.
  struct Case {
    const char* what;
    std::string key;
    std::optional<std::string> base_url;  // nothing: ill-formed
  };
  // Only white space outside the key is forgiven: text before or after, even past a line break,
  // fails, while spaces, tabs, CR LF and the listed Unicode spaces are trimmed; a zero-width space
  // and a byte that is not UTF-8 count as text and so fail.
  const Case cases[] = {
      {"no label", "qtx_" + kHex40, production_url()},
      {"label of 1", "qtx_a_" + kHex40, labelled_url("a")},
      {"label of 8", "qtx_abcdefgh_" + kHex40, labelled_url("abcdefgh")},
      {"label of 9", "qtx_abcdefghi_" + kHex40, std::nullopt},
      {"label of digits", "qtx_2024_" + kHex40, labelled_url("2024")},
      {"empty label", "qtx__" + kHex40, std::nullopt},
      {"label with a dash", "qtx_dev-1_" + kHex40, std::nullopt},
      {"upper-case label", "qtx_Dev_" + kHex40, std::nullopt},
      {"upper-case prefix", "QTX_" + kHex40, std::nullopt},
      {"upper-case hex digit", "qtx_" + kHex40.substr(0, 39) + "A", std::nullopt},
      {"39 hex digits", "qtx_" + kHex40.substr(0, 39), std::nullopt},
      {"41 hex digits", "qtx_" + kHex40 + "0", std::nullopt},
      {"non-hex letter", "qtx_" + kHex40.substr(0, 39) + "g", std::nullopt},
      {"text before", "key qtx_" + kHex40, std::nullopt},
      {"text after", "qtx_" + kHex40 + " x", std::nullopt},
      {"text after a line break", "qtx_" + kHex40 + "\nx", std::nullopt},
      {"leading spaces, trailing line break", "   qtx_" + kHex40 + "\n", production_url()},
      {"tabs and CR LF", "\t qtx_dev_" + kHex40 + "\r\n", labelled_url("dev")},
      {"U+0085 around", "\xC2\x85qtx_" + kHex40 + "\xC2\x85", production_url()},
      {"U+00A0 around", "\xC2\xA0qtx_" + kHex40 + "\xC2\xA0", production_url()},
      {"U+3000 and U+2028 around", "\xE3\x80\x80qtx_" + kHex40 + "\xE2\x80\xA8", production_url()},
      {"zero-width space is not white space", "\xE2\x80\x8Bqtx_" + kHex40, std::nullopt},
      {"ill-formed byte before", "\xFFqtx_" + kHex40, std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n\xC2\xA0", std::nullopt},
  };
  // Both functions run on each case so the validity check and the URL builder cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(key_looks_valid(c.key), c.base_url.has_value()) << c.what;
    EXPECT_EQ(gateway_base_url(c.key), c.base_url) << c.what;
  }
}

TEST(KeyFormat, TrimmedKeyGivesTheSameBaseUrlAsTheBareKey) {
  const std::string bare = "qtx_stage_" + kHex40;
  // Trimming happens before the label is read, so the padded and bare keys map to the same
  // labelled host.
  EXPECT_EQ(gateway_base_url("  " + bare + "\n"), gateway_base_url(bare));
  EXPECT_EQ(*gateway_base_url(bare), labelled_url("stage"));
}

TEST(KeyFormat, TrimWhiteSpace) {
  // ASCII and Unicode white space go at both ends, but the space inside a b stays.
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r a b \xC2\x85\xC2\xA0\xE2\x80\x83"), "a b");
  // A string of white space alone trims to empty.
  EXPECT_EQ(trim_white_space("\xE2\x80\x83"), "");
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");           // an ill-formed byte is not white space
  EXPECT_EQ(trim_white_space(" \xE2\x80 "), "\xE2\x80");  // truncated sequence kept
}

TEST(KeyFormat, KeyPrefixCountsScalarValues) {
  struct Case {
    std::string key;
    std::string prefix;
  };
  // Twelve characters of the trimmed key: qtx_ plus eight hex digits, qtx_ plus a label and its
  // underscore and the start of the hex, or the whole input when it is shorter.
  const Case cases[] = {
      {"qtx_" + kHex40, "qtx_01234567"},
      {"qtx_dev_" + kHex40, "qtx_dev_0123"},
      {"qtx_abcdefgh_" + kHex40, "qtx_abcdefgh"},
      {"  qtx_" + kHex40 + "\n", "qtx_01234567"},
      {"short", "short"},
      {"", ""},
      // Characters, not bytes: each of these is two or three bytes long.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2"
       "\x82"
       "\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2"
       "\x82"
       "\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {"ab\xFF"
       "cd",
       "ab\xEF\xBF\xBD"
       "cd"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_prefix(c.key), c.prefix) << c.key;
  // For an ASCII key twelve characters are also twelve bytes.
  EXPECT_EQ(key_prefix("qtx_" + kHex40).size(), 12u);
}

TEST(KeyFormat, LongInputIsRejectedQuickly) {
  // One mebibyte (1 << 20) of the letter a, far past the 40 hex digits, so the key is ill-formed
  // whatever the label rules.
  std::string huge = "qtx_" + std::string(1 << 20, 'a');
  EXPECT_FALSE(key_looks_valid(huge));
}

}  // namespace
}  // namespace reraduz
