// Reading the Content-Encoding list and undoing gzip and deflate under the size limit.
#include "proxy/decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "proxy/rewrite.hpp"

namespace reraduz::proxy {
namespace {

// The output buffer is sized by deflateBound, so a single deflate call with Z_FINISH completes the
// stream; total_out then trims the unused tail.
std::string compressed(std::string_view data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
// zlib window bits: adding 16 selects the gzip wrapper, a positive value the zlib wrapper, and a
// negative one raw deflate.
constexpr int kGzip = 16 + 15;
constexpr int kZlib = 15;
constexpr int kRawDeflate = -15;

TEST(ContentCodings, ReadsTheListsInOrderAndRefusesWhatItCannotUndo) {
  using C = Coding;
  struct Case {
    std::vector<std::string_view> fields;
    std::optional<std::vector<Coding>> codings;
  };
  // Empty or identity-only lists give no codings; names are matched without regard to case, x-gzip
  // counts as gzip, and order is kept across and within fields; any unknown coding or parameter
  // makes the whole result nullopt.
  const Case cases[] = {
      {{}, std::vector<Coding>{}},
      {{"identity"}, std::vector<Coding>{}},
      {{" , identity ,"}, std::vector<Coding>{}},
      {{"gzip"}, std::vector<Coding>{C::Gzip}},
      {{"X-GZIP"}, std::vector<Coding>{C::Gzip}},
      {{"deflate, gzip"}, std::vector<Coding>{C::Deflate, C::Gzip}},
      {{"gzip", "deflate"}, std::vector<Coding>{C::Gzip, C::Deflate}},
      {{"br"}, std::nullopt},
      {{"zstd"}, std::nullopt},
      {{"gzip", "compress"}, std::nullopt},
      {{"gzip;q=1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.empty() ? std::string("none") : std::string(c.fields.front()));
    EXPECT_EQ(content_codings(c.fields), c.codings);
  }
}

TEST(DecodeBody, UndoesGzipAndBothFormsOfDeflate) {
  std::string text;
  // About 20,000 distinct entries give a body of several hundred kilobytes.
  for (int i = 0; i < 20000; ++i) {
    text += "{\"role\":\"user\",\"content\":\"turn " + std::to_string(i) + "\"},";
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Coding> codings;
  };
  // Two gzip members laid end to end must decode as one body; in "deflate, then gzip" the codings
  // are listed in the order they were applied, so gzip is undone first.
  const Case cases[] = {
      {"gzip", compressed(text, kGzip), {Coding::Gzip}},
      {"gzip in two members",
       compressed(text.substr(0, 1000), kGzip) + compressed(text.substr(1000), kGzip),
       {Coding::Gzip}},
      {"deflate in the zlib format", compressed(text, kZlib), {Coding::Deflate}},
      {"raw deflate", compressed(text, kRawDeflate), {Coding::Deflate}},
      {"deflate, then gzip",
       compressed(compressed(text, kZlib), kGzip),
       {Coding::Deflate, Coding::Gzip}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 32u << 20 is 33,554,432 bytes (32 MiB), far above the decoded size.
    auto decoded = decode_body(c.bytes, c.codings, 32u << 20);
    ASSERT_TRUE(decoded.ok());
    EXPECT_TRUE(*decoded == text);
    // The rewrite can read it where it lies, as it reads a body received from the caller.
    EXPECT_GE(decoded->capacity(), request_body_buffer(decoded->size()).capacity());
  }
}

TEST(DecodeBody, RefusesCorruptStreamsAndBodiesOverTheLimit) {
  const std::string text(100000, 'x');
  const std::string gz = compressed(text, kGzip);
  struct Case {
    const char* name;
    std::string bytes;
    Coding coding;
    std::size_t limit;
    std::optional<DecodeError> error;
  };
  // The limit is inclusive: a decoded size equal to it passes, and a limit one byte smaller gives
  // TooLarge for both codings; empty input, truncation anywhere, trailing bytes and a gzip stream
  // read as deflate all give Corrupt.
  const Case cases[] = {
      {"exactly the limit", gz, Coding::Gzip, text.size(), std::nullopt},
      {"one byte over the limit", gz, Coding::Gzip, text.size() - 1, DecodeError::TooLarge},
      {"deflate one byte over the limit", compressed(text, kZlib), Coding::Deflate, text.size() - 1,
       DecodeError::TooLarge},
      {"empty", "", Coding::Gzip, 1000000, DecodeError::Corrupt},
      {"not compressed", text, Coding::Gzip, 1000000, DecodeError::Corrupt},
      {"cut short", gz.substr(0, gz.size() - 1), Coding::Gzip, 1000000, DecodeError::Corrupt},
      {"cut short in the data", gz.substr(0, gz.size() / 2), Coding::Gzip, 1000000,
       DecodeError::Corrupt},
      {"bytes after the end", gz + "x", Coding::Gzip, 1000000, DecodeError::Corrupt},
      {"deflate followed by more", compressed(text, kZlib) + "x", Coding::Deflate, 1000000,
       DecodeError::Corrupt},
      {"gzip read as deflate", gz, Coding::Deflate, 1000000, DecodeError::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_body(c.bytes, {c.coding}, c.limit);
    if (c.error) {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error(), *c.error);
    } else {
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(decoded->size(), text.size());
    }
  }
}

}  // namespace
}  // namespace reraduz::proxy
