// Requests the proxy refuses or reads with care: unreadable heads, bodies whose framing is
// malformed or ambiguous, bodies that stop coming, absolute-form targets, and bodies under
// a content coding.
#include <zlib.h>

#include "proxy/proxy_fixture.hpp"

namespace reraduz {
namespace {

using namespace proxytest;

// The error type every refusal in this file carries.
constexpr std::string_view kInvalid = "invalid_request_error";

// Leaves the head open, without its blank line, so each case can append headers and then "\r\n".
std::string head_with_token(std::string_view first_lines) {
  return std::string(first_lines) + "Host: 127.0.0.1\r\nx-api-key: " + std::string(kToken) + "\r\n";
}

// The message shows which check refused a request: the same duplicate chunked coding reads as
// unreadable on two header lines but as ambiguous in one list, and a Content-Length beside chunked
// is unreadable while beside gzip it is ambiguous.
TEST_F(ProxyTest, RefusesUnreadableAndAmbiguousRequestsWithTheErrorDocument) {
  const std::string post = head_with_token("POST /v1/messages HTTP/1.1\r\n");
  const std::string unreadable = "The request could not be read as HTTP/1.1.";
  const std::string ambiguous =
      "The request's Transfer-Encoding and Content-Length do not tell where its body ends.";
  const std::string bad_chunks = "The request body was not framed correctly.";
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"not HTTP at all", "HELLO THERE\r\n\r\n", 400, unreadable},
      {"a header line without a colon", post + "no colon here\r\n\r\n", 400, unreadable},
      {"two different content lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, unreadable},
      {"chunked, then a content length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       unreadable},
      {"a content length, then chunked",
       post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
       unreadable},
      {"gzip and a content length", post + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}",
       400, ambiguous},
      {"gzip as the only transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n{}", 400,
       ambiguous},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n{}", 400, ambiguous},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, unreadable},
      {"chunked twice in one list", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       400, ambiguous},
      {"an empty transfer coding list", post + "Transfer-Encoding: ,\r\n\r\n", 400, ambiguous},
      {"chunked from an HTTP/1.0 caller",
       head_with_token("POST /v1/messages HTTP/1.0\r\n") +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, ambiguous},
      {"a transfer coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501,
       "The request uses a transfer coding other than chunked, which Ingrove Reraduz cannot "
       "read."},
      {"a header section over the limit",
       post + "x-big: " + std::string(40 * 1024, 'a') + "\r\n\r\n", 431,
       "The request headers were too large."},
      {"a chunk size that is not hexadecimal",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400, bad_chunks},
      {"a chunk longer than its size",
       post + "Transfer-Encoding: chunked\r\n\r\n1\r\n{}\r\n0\r\n\r\n", 400, bad_chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, because every refusal closes its connection.
    RawClient client(proxy_.handle.port());
    client.write_raw(c.bytes);
    boost::system::error_code ec;
    const Response res = client.read_response(&ec);
    // The refusal must arrive as a complete response before the close, not as a bare reset.
    ASSERT_FALSE(ec) << ec.message();
    expect_error_document(res, c.status, kInvalid, c.message);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.closed_by_peer());
  }
  // None of the refused requests reached the gateway.
  EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(ProxyTest, ClosesWithoutAnAnswerWhenTheBodyStopsComing) {
  RawClient client(proxy_.handle.port());
  // The head promises 100 body bytes, but only nine follow before the send side is shut.
  client.write_raw(head_with_token("POST /v1/messages HTTP/1.1\r\n") +
                   "Content-Length: 100\r\n\r\n{\"model\":");
  client.shutdown_send();
  boost::system::error_code ec;
  const Response res = client.read_response(&ec);
  // The proxy closes without writing any response, so the read ends at end of stream.
  EXPECT_EQ(ec, bhttp::error::end_of_stream) << res.result_int();
  EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(ProxyTest, RoutesAbsoluteFormTargetsOnTheirPathToTheGateway) {
  struct Case {
    bhttp::verb method;
    std::string target;
    unsigned status;
    std::string path;  // upstream, or named by the 404
  };
  // The scheme is matched without regard to case and the host is ignored; only the path routes,
  // and the query is not part of what the gateway is compared on; with nothing before '?' the path
  // is "/", whatever the query holds.
  const Case cases[] = {
      {bhttp::verb::post, "http://127.0.0.1:1234/v1/messages?beta=true", 200, "/v1/messages"},
      {bhttp::verb::get, "HTTPS://elsewhere.example/v1/models", 200, "/v1/models"},
      {bhttp::verb::post, "http://127.0.0.1:1234/v1/nowhere", 404, "/v1/nowhere"},
      {bhttp::verb::post, "http://127.0.0.1:1234?q=/v1/messages", 404, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    gateway_->clear_requests();
    const Response res = send(make_request(c.method, c.target));
    if (c.status == 404) {
      expect_error_document(res, 404, "not_found_error",
                            "Ingrove Reraduz does not route " + c.path + ".");
      EXPECT_EQ(gateway_->request_count(), 0u);
    } else {
      EXPECT_EQ(res.result_int(), c.status);
      EXPECT_EQ(only_upstream_request().target, c.path);
    }
  }
}

// `data` compressed by zlib: gzip (window bits 16 + 15), zlib (15) or raw deflate (-15).
std::string compressed(std::string_view data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // Sized by deflateBound so the single Z_FINISH call below always has room.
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
constexpr int kGzip = 16 + 15;
constexpr int kZlib = 15;
constexpr int kRawDeflate = -15;

// The coding string goes into Content-Encoding verbatim, so case and list syntax reach the proxy
// as written.
Request encoded_request(std::string body, std::string coding, bool chunked = false) {
  Request req = make_request(bhttp::verb::post, "/v1/messages", std::move(body));
  req.set(bhttp::field::content_encoding, coding);
  if (chunked) {
    req.chunked(true);
  }
  return req;
}

TEST_F(ProxyTest, DecodesCompressedBodiesAndPinsThem) {
  const std::string body = R"({"model":"claude-other","max_tokens":1})";
  const std::string pinned = R"({"max_tokens":1,"model":"claude-pinned"})";
  struct Case {
    const char* coding;
    std::string bytes;
    bool chunked;
  };
  // Codings are matched without regard to case, identity entries are skipped, and layered codings
  // are undone in reverse order of the list.
  const Case cases[] = {
      {"gzip", compressed(body, kGzip), false},
      {"x-gzip", compressed(body, kGzip), true},
      {"GZip", compressed(body, kGzip), false},
      {"deflate", compressed(body, kZlib), false},
      {"deflate", compressed(body, kRawDeflate), false},
      {"identity, gzip", compressed(body, kGzip), false},
      {"deflate, gzip", compressed(compressed(body, kZlib), kGzip), false},
      {"identity", body, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    gateway_->clear_requests();
    EXPECT_EQ(send(encoded_request(c.bytes, c.coding, c.chunked)).result_int(), 200u);
    const RecordedRequest up = only_upstream_request();
    // The decoded body is rewritten with the model replaced and keys reordered, and it goes
    // upstream uncompressed without a Content-Encoding header.
    EXPECT_EQ(up.body, pinned);
    EXPECT_FALSE(up.header("content-encoding"));
  }
}

TEST_F(ProxyTest, NeverForwardsACompressedBodyItCannotPin) {
  const std::string body = R"({"model":"claude-other"})";
  std::string truncated = compressed(body, kGzip);
  truncated.resize(truncated.size() - 4);
  // A run of zeros compresses to a small body, yet it decodes to one byte over kLimit.
  std::string zeros_over_the_limit = compressed(std::string(kLimit + 1, '\0'), kGzip);
  const std::string unsupported =
      "The request body uses a content encoding Ingrove Reraduz cannot read.";
  const std::string corrupt = "The compressed request body could not be decoded.";
  struct Case {
    const char* name;
    std::string coding;
    std::string bytes;
    unsigned status;
    std::string message;
  };
  // An unknown coding anywhere in the list gives 415 before any decoding, even when gzip is also
  // listed; bad compressed data gives 400; and a decoded size over the limit gives 413.
  const Case cases[] = {
      {"br", "br", body, 415, unsupported},
      {"zstd", "zstd", body, 415, unsupported},
      {"gzip under an unknown coding", "gzip, x-secret", compressed(body, kGzip), 415, unsupported},
      {"not gzip at all", "gzip", body, 400, corrupt},
      {"gzip cut short", "gzip", truncated, 400, corrupt},
      {"gzip with bytes after its end", "gzip", compressed(body, kGzip) + "{}", 400, corrupt},
      {"deflate that is not deflate", "deflate", body, 400, corrupt},
      {"decoded over 32 MiB", "gzip", zeros_over_the_limit, 413,
       "That request was too large to send."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error_document(send(encoded_request(c.bytes, c.coding)), c.status, kInvalid, c.message);
  }
  EXPECT_EQ(gateway_->request_count(), 0u);
}

TEST_F(ProxyTest, RefusesBodiesInUtf16OrUtf32) {
  // Readers that detect the encoding would take this model; the rewrite reads UTF-8 only.
  auto wide = [](std::string_view bom, std::string_view text, std::size_t width, bool big) {
    std::string out(bom);
    for (char ch : text) {
      std::string unit(width, '\0');
      unit[big ? width - 1 : 0] = ch;
      out += unit;
    }
    return out;
  };
  const std::string text = R"({"model":"claude-other"})";
  // Both cases without a byte order mark are refused as well, so detection does not depend on the
  // mark.
  const std::pair<const char*, std::string> cases[] = {
      {"UTF-16LE with a mark", wide("\xFF\xFE", text, 2, false)},
      {"UTF-16BE with a mark", wide("\xFE\xFF", text, 2, true)},
      {"UTF-16LE without", wide("", text, 2, false)},
      {"UTF-32BE without", wide("", text, 4, true)},
      {"UTF-32LE with a mark", wide(std::string("\xFF\xFE\0\0", 4), text, 4, false)},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    expect_error_document(send(make_request(bhttp::verb::post, "/v1/messages", body)), 415,
                          kInvalid, "The request body must be UTF-8 text.");
  }
  EXPECT_EQ(gateway_->request_count(), 0u);
}

// Some servers read a JSON body in the character set its Content-Type names (EBCDIC, UTF-7,
// …): bytes that hold no object in UTF-8 could be an object naming any model to them.
TEST_F(ProxyTest, RefusesBodiesInACharacterSetOtherThanUtf8) {
  // {"model":"claude-other"} in EBCDIC (IBM037).
  const std::string ebcdic =
      "\xC0\x7F\x94\x96\x84\x85\x93\x7F\x7A\x7F\x83\x93\x81\xA4\x84\x85\x60\x96\xA3\x88\x85\x99\x7F"
      "\xD0";
  // A charset parameter is matched without regard to case, quotes or spaces around '='; a second
  // charset that is not UTF-8 is refused even after a UTF-8 one, and a value that only begins with
  // utf-8 is refused.
  const std::string unsupported =
      "The request body uses a character set Ingrove Reraduz cannot read.";
  for (const char* type :
       {"application/json; charset=IBM037", "application/json;charset=\"ibm037\"",
        "application/json; CHARSET = utf-7", "application/json; charset=utf-8; charset=ibm037",
        "application/json; charset=utf-8x"}) {
    SCOPED_TRACE(type);
    Request req = make_request(bhttp::verb::post, "/v1/messages", ebcdic);
    req.set(bhttp::field::content_type, type);
    expect_error_document(send(req), 415, kInvalid, unsupported);
  }
  EXPECT_EQ(gateway_->request_count(), 0u);

  // No charset, or UTF-8 in any case or quoting, is accepted and pinned as usual.
  for (const char* type : {"application/json", "application/json; charset=utf-8",
                           "application/json;Charset=\"UTF-8\""}) {
    SCOPED_TRACE(type);
    gateway_->clear_requests();
    Request req = make_request(bhttp::verb::post, "/v1/messages", R"({"model":"x"})");
    req.set(bhttp::field::content_type, type);
    EXPECT_EQ(send(req).result_int(), 200u);
    EXPECT_EQ(only_upstream_request().body, R"({"model":"claude-pinned"})");
  }
}

}  // namespace
}  // namespace reraduz
