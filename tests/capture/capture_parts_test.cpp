// The pieces of the capture that need no network: request heads, statuses, header
// masking, previews and the bounded event list.

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>

#include "capture/framing.hpp"
#include "capture/request.hpp"
#include "capture/secrets.hpp"
#include "mitm/headers.hpp"
#include "state/network_capture.hpp"

namespace {

// The cases pin down how request_target builds the URL. An absolute target keeps its scheme and
// lowercases the host. With no port given, https falls back to 443, ftp to 21, and ws or an
// unknown scheme to 80. An origin-form target takes the first Host header: its name matches in any
// case and its value is trimmed. An empty or missing Host leaves the bare path as the URL. An
// empty request line gives GET and "/".
TEST(CaptureRequest, TargetFromRequestLineAndHost) {
  struct Case {
    const char* line;
    const char* head;
    const char* method;
    const char* url;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"GET http://example.com:8080/a/b?q=1 HTTP/1.0", "", "GET", "http://example.com:8080/a/b?q=1", 8080},
      {"GET http://Example.COM/ HTTP/1.1", "", "GET", "http://example.com/", 80},
      {"GET https://example.com/x HTTP/1.1", "", "GET", "https://example.com/x", 443},
      {"GET ws://example.com/x HTTP/1.1", "", "GET", "ws://example.com/x", 80},
      {"GET ftp://example.com/x HTTP/1.1", "", "GET", "ftp://example.com/x", 21},
      {"GET gopher://example.com/x HTTP/1.1", "", "GET", "gopher://example.com/x", 80},
      {"POST /p?x=1 HTTP/1.1", "POST /p?x=1 HTTP/1.1\r\nhOsT:  app.local:3000 \r\n\r\n", "POST",
       "http://app.local:3000/p?x=1", 3000},
      {"GET /p HTTP/1.1", "GET /p HTTP/1.1\r\nHost: app.local\r\nHost: other:9\r\n\r\n", "GET", "http://app.local/p",
       80},
      {"GET /p HTTP/1.1", "GET /p HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/p", 80},
      {"GET /p HTTP/1.1", "GET /p HTTP/1.1\r\nAccept: */*\r\n\r\n", "GET", "/p", 80},
      {"", "", "GET", "/", 80},
  };
  // Each expectation streams the request line, so a failure names its case.
  for (const auto& c : cases) {
    auto t = capture::request_target(c.line, c.head);
    EXPECT_EQ(t.method, c.method) << c.line;
    EXPECT_EQ(t.url, c.url) << c.line;
    EXPECT_EQ(t.port, c.port) << c.line;
  }
}

TEST(CaptureRequest, StatusContentLengthAndRewrittenHead) {
  // status_code accepts a leading plus sign. It rejects a non-numeric code, a value above 65535
  // such as 70000, and a line with no code at all.
  EXPECT_EQ(capture::status_code("HTTP/1.1 204 No Content\r\n\r\n"), 204);
  EXPECT_EQ(capture::status_code("HTTP/1.1 +302 Found\r\n"), 302);
  EXPECT_EQ(capture::status_code("HTTP/1.1 OK 200\r\n"), std::nullopt);
  EXPECT_EQ(capture::status_code("HTTP/1.1 70000 Big\r\n"), std::nullopt);
  EXPECT_EQ(capture::status_code("HTTP/1.1"), std::nullopt);
  EXPECT_EQ(capture::status_code(""), std::nullopt);

  // The unparseable "abc" value is skipped and the later "+10" header is read, so the result is
  // 10. A head with no Content-Length gives 0.
  EXPECT_EQ(capture::content_length("POST / HTTP/1.1\r\nContent-Length: abc\r\ncontent-LENGTH: +10\r\n\r\n"), 10u);
  EXPECT_EQ(capture::content_length("POST / HTTP/1.1\r\n\r\n"), 0u);

  const std::string old_head =
      "GET http://h:8080/p?q HTTP/1.0\r\nHost: h:8080\r\nProxy-Connection: keep-alive\r\n"
      "Connection: keep-alive\r\nAccept: */*\r\n\r\n";
  // rewrite_head turns the request line into origin form with HTTP/1.1 and drops Proxy-Connection.
  // It keeps the client's own Connection line and appends "Connection: close" just before the
  // blank line.
  EXPECT_EQ(capture::rewrite_head(old_head, "GET", "/p?q", "h:8080"),
            "GET /p?q HTTP/1.1\r\nHost: h:8080\r\nConnection: keep-alive\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  // Without a Host line from the client none is added.
  EXPECT_EQ(capture::rewrite_head("GET http://h/ HTTP/1.1\r\n\r\n", "GET", "/", "h"),
            "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
}

TEST(CaptureMasking, SecretHeadersAndBinaryValues) {
  struct Case {
    const char* name;
    std::string value;
    std::string line;
  };
  // Secret header names match in any case and are written lowercased. Their values are masked even
  // when they hold non-ASCII bytes. X-Token is not in the secret set. A tab passes through, while
  // a byte above 0x7e or DEL turns the value into the binary marker.
  const Case cases[] = {
      {"Cookie", "a=b", "cookie: [已遮罩]"},
      {"Set-Cookie", "s=1", "set-cookie: [已遮罩]"},
      {"Authorization", "Bearer x", "authorization: [已遮罩]"},
      {"PROXY-AUTHORIZATION", "Basic y", "proxy-authorization: [已遮罩]"},
      {"X-Api-Key", "k", "x-api-key: [已遮罩]"},
      {"X-Api-Key", "\xff", "x-api-key: [已遮罩]"},
      {"X-Auth-Token", "t", "x-auth-token: [已遮罩]"},
      {"X-Token", "visible", "x-token: visible"},
      {"Accept", "text/html,\t*/*", "accept: text/html,\t*/*"},
      {"X-Raw", "caf\xc3\xa9", "x-raw: <二进制>"},
      {"X-Raw", std::string("a\x7f", 2), "x-raw: <二进制>"},
      {"X-Raw", "~ !", "x-raw: ~ !"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields fields;
    fields.insert(c.name, c.value);
    EXPECT_EQ(mitm::safe_headers(fields), c.line) << c.name;
  }
  // Values of one name are grouped where the name first appeared.
  boost::beast::http::fields fields;
  // "accept" is inserted after X-B, yet both accept lines come out before x-b.
  fields.insert("Accept", "a");
  fields.insert("X-B", "b");
  fields.insert("accept", "c");
  EXPECT_EQ(mitm::safe_headers(fields), "accept: a\naccept: c\nx-b: b");
}

TEST(CaptureMasking, SecretQueryValuesAndRawHeads) {
  struct Case {
    const char* target;
    const char* want;
  };
  // Query names match case-insensitively but exactly, so "tokens" stays visible. Text after "#" is
  // never masked. The percent-encoded "access%5Ftoken" is still matched, and a name with no "=" is
  // left as it is. An empty value is masked, and empty pairs survive.
  const Case cases[] = {
      {"http://h/p?access_token=a&token=b&api_key=c&password=d&keep=e",
       "http://h/p?access_token=[已遮罩]&token=[已遮罩]&api_key=[已遮罩]&password=[已遮罩]&keep=e"},
      {"/p?TOKEN=x&tokens=y#token=z", "/p?TOKEN=[已遮罩]&tokens=y#token=z"},
      {"/p?access%5Ftoken=x&api_key", "/p?access%5Ftoken=[已遮罩]&api_key"},
      {"/p?password=&a=1&&", "/p?password=[已遮罩]&a=1&&"},
      {"/p#x?token=1", "/p#x?token=1"},
      {"https://h:8443", "https://h:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::mask_target(c.target), c.want) << c.target;

  // In a request head, the target on the request line is masked as well. "cookie:c=1" gains a
  // space after the colon. "X-Api-Key " keeps its trailing space and is still masked. A head
  // without a final CRLF is handled line by line.
  EXPECT_EQ(capture::mask_head("GET /a?token=t HTTP/1.1\r\nHost: h\r\nX-Auth-Token: x\r\ncookie:c=1\r\n"
                               "X-Api-Key : k\r\nAccept: */*",
                               capture::HeadKind::kRequest),
            "GET /a?token=[已遮罩] HTTP/1.1\r\nHost: h\r\nX-Auth-Token: [已遮罩]\r\ncookie: [已遮罩]\r\n"
            "X-Api-Key : [已遮罩]\r\nAccept: */*");
  // In a response, the status line is never read as a target. Location is not a secret header, so
  // its query stays visible.
  EXPECT_EQ(capture::mask_head("HTTP/1.1 302 Found?token=1\r\nSet-Cookie: s=1\r\nLocation: /?token=2",
                               capture::HeadKind::kResponse),
            "HTTP/1.1 302 Found?token=1\r\nSet-Cookie: [已遮罩]\r\nLocation: /?token=2");
}

// Where a body ends when its bytes arrive in pieces of every size: the rest of the
// input belongs to the next message.
TEST(CaptureFraming, BodiesEndWhereTheirHeadSays) {
  struct Case {
    const char* what;
    capture::BodyFraming framing;
    std::string bytes;
    std::size_t body;  // how many of `bytes` are the body
    bool done;
  };
  const std::string chunked = "4;ext=1\r\nwiki\r\n5\r\npedia\r\n0\r\nTrailer: t\r\n\r\n";
  // Content-Length 5 takes "hello" and leaves "GET /". Chunked framing skips chunk extensions and
  // trailers, and it is recognised when chunked is last in a Transfer-Encoding list, in any case.
  // A cut chunk is taken whole and not done. HEAD answers and 304 have no body despite
  // Content-Length. An HTTP/1.0 answer with no length runs until the close.
  const Case cases[] = {
      {"length", capture::BodyFraming::for_request("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"), "helloGET /",
       5, true},
      {"no body", capture::BodyFraming::for_request("GET / HTTP/1.1\r\n\r\n"), "GET /next", 0, true},
      {"chunked", capture::BodyFraming::for_request("POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"),
       chunked + "GET /", chunked.size(), true},
      {"chunked, cut", capture::BodyFraming::for_request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"),
       "4\r\nwi", 5, false},
      {"answer to HEAD", capture::BodyFraming::for_response("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "HEAD", 200),
       "HTTP/1.1", 0, true},
      {"304", capture::BodyFraming::for_response("HTTP/1.1 304 NM\r\nContent-Length: 9\r\n\r\n", "GET", 304), "x", 0,
       true},
      {"until the close", capture::BodyFraming::for_response("HTTP/1.0 200 OK\r\n\r\n", "GET", 200), "abc", 3, false},
      {"length 0", capture::BodyFraming::for_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", 200),
       "x", 0, true},
  };
  for (const auto& c : cases) {
    // Piece sizes run from 1 byte up to the whole input, so every split point is exercised.
    for (std::size_t piece = 1; piece <= c.bytes.size(); ++piece) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      // Each split starts from a fresh copy of the framing state.
      capture::BodyFraming framing = c.framing;
      std::size_t taken = 0;
      for (std::size_t at = 0; at < c.bytes.size() && !framing.done(); at += piece) {
        const std::size_t n = framing.take(std::string_view(c.bytes).substr(at, piece));
        taken += n;
        // A short take means the body ended inside this piece, and the remaining bytes belong to
        // the next message.
        if (n < std::min(piece, c.bytes.size() - at)) break;
      }
      EXPECT_EQ(taken, c.body);
      EXPECT_EQ(framing.done(), c.done);
    }
  }
  // Framing that ends only at the close is not delimited.
  EXPECT_FALSE(capture::BodyFraming::for_response("HTTP/1.0 200 OK\r\n\r\n", "GET", 200).delimited());
  // HTTP/1.1 keeps the connection unless Connection says close, in any case. HTTP/1.0 closes
  // unless Connection says keep-alive.
  EXPECT_TRUE(capture::client_keeps_connection("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(capture::client_keeps_connection("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n"));
  EXPECT_FALSE(capture::client_keeps_connection("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(capture::client_keeps_connection("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
}

TEST(CaptureEvents, PreviewsAndTheNewestFiveHundred) {
  // A two-byte character cut at the limit reads as a replacement character.
  std::string body(state::kBodyPreviewBytes - 1, 'a');
  body += "\xc3\xa9tail";
  state::BodyTap tap;
  // Adding in two calls shows that the preview and size accumulate across pieces.
  tap.add(body.substr(0, 10));
  tap.add(body.substr(10));
  EXPECT_TRUE(tap.truncated());
  EXPECT_EQ(tap.size(), body.size());
  // The cut leading byte is replaced by the three bytes of the replacement character.
  EXPECT_EQ(*tap.preview(), std::string(state::kBodyPreviewBytes - 1, 'a') + "\xef\xbf\xbd");
  // An empty tap has no preview unless preview(true) asks for one, which gives an empty string.
  EXPECT_EQ(state::BodyTap{}.preview(), std::nullopt);
  EXPECT_EQ(state::BodyTap{}.preview(true), "");
  state::BodyTap exact;
  // A body of exactly the limit is not truncated.
  exact.add(std::string(state::kBodyPreviewBytes, 'b'));
  EXPECT_FALSE(exact.truncated());

  state::CaptureEventList list;
  // With 501 pushes the list keeps the newest 500, so id "0" is dropped and ids 1 to 500 remain.
  for (int i = 0; i < 501; ++i) {
    state::NetworkCaptureEvent e;
    e.id = std::to_string(i);
    state::push_capture_event(list, e);
  }
  auto held = list.lock();
  ASSERT_EQ((*held)->size(), 500u);
  EXPECT_EQ((*held)->front().id, "1");
  EXPECT_EQ((*held)->back().id, "500");
  // Each generated id is 32 characters long.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(state::new_capture_event_id().size(), 32u);
}

}  // namespace
