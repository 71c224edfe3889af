// send_api_request and cancel_api_request against real servers on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/api/api_client.hpp"
#include "commands/api/api_harness.hpp"
#include "state/app_state.hpp"
#include "support/codings.hpp"
#include "url/percent.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace api_test {
namespace {

using util::Json;

// Checks how the method, the URL and the query rows are turned into the request line. The method
// is trimmed and upper-cased. Enabled rows with a key are appended after the query the URL already
// has, so x=1 stays first.
TEST(ApiSend, MethodUrlAndQuery) {
  OriginServer server;
  ApiApp app(test_support::memory_keychain());

  Json get = request(" get ", server.url("/echo/a?x=1"));
  // Of the three rows only k reaches the server: "off" is disabled and the third has an empty key.
  // Its value "a b" is sent as a+b, which gives the target /echo/a?x=1&k=a+b.
  get["query"] = Json::array({row("k", "a b"), row("off", "1", false), row("", "empty key")});
  auto echo = echoed(app.send(get));
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["target"], "/echo/a?x=1&k=a+b");
  // With no User-Agent row the client's default value is the only one sent.
  EXPECT_EQ(header_values(echo, "User-Agent"), std::vector<std::string>{"Kavo-Velto/0.1"});
  // No Expect header goes out, so the request never waits for a 100 Continue.
  EXPECT_TRUE(header_values(echo, "Expect").empty());

  // With no query rows the target still ends in '?', so /echo/a arrives as /echo/a?.
  EXPECT_EQ(echoed(app.send(request("GET", server.url("/echo/a"))))["target"], "/echo/a?");
  // A method outside the usual set is accepted, and is upper-cased like any other.
  EXPECT_EQ(echoed(app.send(request("purge", server.url("/echo"))))["method"], "PURGE");

  struct Case {
    std::string method, url, error;
  };
  // Each of these is refused before anything is sent: a method with an inner space, a URL without
  // a scheme, and a scheme other than http or https.
  const Case kCases[] = {
      {"G ET", server.url("/"), "无效的 HTTP 方法"},
      {"GET", "example.com/a", "请输入有效的请求地址"},
      {"GET", "ftp://127.0.0.1/x", "仅支持 HTTP 和 HTTPS 地址"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_EQ(error_text(app.send(request(c.method, c.url))), c.error);
  }
  // An upper-case scheme is accepted. A 404 is still an Ok outcome: an error status is reported as
  // an answer, not as a failure.
  auto upper = app.send(request("GET", "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/status/404"));
  ASSERT_EQ(upper.outcome, lib::Outcome::kOk);
  EXPECT_EQ(upper.value["status"], 404);
  EXPECT_EQ(upper.value["status_text"], "Not Found");
  // Exactly one connection for every send in this test. The refused cases opened none, and the
  // valid ones all shared one kept-alive connection.
  EXPECT_EQ(server.connections_accepted(), 1) << "sequential requests reuse one connection";
}

// Header rows go out in row order. Duplicate names are all kept, names are trimmed, and non-ASCII
// values pass through unchanged. A disabled row is skipped even when its name is invalid.
TEST(ApiSend, HeaderRowsCookiesAndAuthentication) {
  OriginServer server;
  ApiApp app(test_support::memory_keychain());

  Json r = request("GET", server.url("/echo"));
  // The User-Agent row replaces the default value. The Authorization row is sent first, and the
  // bearer value configured by auth_type follows it.
  r["headers"] = Json::array({row("X-A", "1"), row("x-a", "2"), row(" X-Trace ", "t"), row("X-Name", "名字"),
                              row("bad key", "x", false), row("User-Agent", "mine"), row("Authorization", "Row")});
  // Cookie names are trimmed (" b" becomes b) and disabled rows are skipped. The rest join with ";
  // " into one Cookie header: a=1; b=2.
  r["cookies"] = Json::array({row("a", "1"), row(" b", "2"), row("c", "3", false)});
  r["auth_type"] = "bearer";
  r["auth_token"] = "tok";
  auto echo = echoed(app.send(r));
  EXPECT_EQ(header_values(echo, "x-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(header_values(echo, "X-Trace"), std::vector<std::string>{"t"});
  EXPECT_EQ(header_values(echo, "X-Name"), std::vector<std::string>{"名字"});
  EXPECT_EQ(header_values(echo, "User-Agent"), std::vector<std::string>{"mine"});
  EXPECT_EQ(header_values(echo, "Cookie"), std::vector<std::string>{"a=1; b=2"});
  EXPECT_EQ(header_values(echo, "Authorization"), (std::vector<std::string>{"Row", "Bearer tok"}));

  Json basic = request("GET", server.url("/echo"));
  basic["auth_type"] = "basic";
  basic["auth_username"] = "u";
  // Basic authentication with only a username and an empty password still sends one Basic header.
  EXPECT_EQ(header_values(echoed(app.send(basic)), "Authorization"), std::vector<std::string>{"Basic dTo="});
  // A send with no cookie rows carries no Cookie header, so cookies from the earlier send in this
  // app are not remembered.
  EXPECT_TRUE(header_values(echoed(app.send(request("GET", server.url("/echo")))), "Cookie").empty());

  struct Case {
    const char* name;
    Json headers;
    Json cookies;
    std::string auth_type, token, error;
  };
  // Each case is refused with its own text. The blank key's name is quoted with its spaces. CR/LF
  // in a header value and a newline in a cookie value are refused, and so is an auth type other
  // than the supported ones.
  const Case kCases[] = {
      {"blank key", Json::array({row("   ", "x")}), Json::array(), "", "", "无效的请求头名称：   "},
      {"line feed", Json::array({row("X-Evil", "a\r\nInjected: 1")}), Json::array(), "", "", "请求头 X-Evil 的值无效"},
      {"cookie", Json::array(), Json::array({row("a", "1\n")}), "", "", "Cookie 值无效"},
      {"auth kind", Json::array(), Json::array(), "digest", "", "不支持的鉴权方式"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json bad = request("GET", server.url("/echo"));
    bad["headers"] = c.headers;
    bad["cookies"] = c.cookies;
    bad["auth_type"] = c.auth_type;
    // auth_token is not set here, so only the auth type decides the "auth kind" case.
    EXPECT_EQ(error_text(app.send(bad)), c.error);
  }
  // A token with CR/LF is not caught by the row checks. It fails later, so only the generic
  // request-failed prefix is checked, through rfind(prefix, 0) == 0.
  Json bearer = request("GET", server.url("/echo"));
  bearer["auth_type"] = "bearer";
  bearer["auth_token"] = "t\r\nInjected: 1";
  EXPECT_EQ(error_text(app.send(bearer)).rfind("请求失败：", 0), 0u);
}

// Checks every body type, the rules for a missing or added Content-Type, the upload size cap and
// the file errors. A 10-byte file with an embedded NUL is written first; the length argument keeps
// the NUL in the string.
TEST(ApiSend, Bodies) {
  OriginServer server;
  ApiApp app(test_support::memory_keychain());
  TempDir files;
  { std::ofstream(files.path() / "a.txt", std::ios::binary) << std::string("file\0bytes", 10); }

  // The echo route reports the body as hex. Two hex digits at a time are turned back into one byte
  // each.
  auto body_of = [](const Json& echo) {
    std::string hex = echo["body_hex"], out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };

  Json json = request("POST", server.url("/echo"));
  json["body_type"] = "json";
  // A JSON body is parsed and written again. The duplicate key b keeps its last value 3, keys come
  // out sorted, spaces are dropped and 1.5e300 is written as 1.5e+300.
  json["body"] = R"({"b":1,"a":[1, 2],"b":3, "f": 1.5e300})";
  auto echo = echoed(app.send(json));
  EXPECT_EQ(body_of(echo), R"({"a":[1,2],"b":3,"f":1.5e+300})");
  EXPECT_EQ(header_values(echo, "Content-Type"), std::vector<std::string>{"application/json"});
  // A Content-Type row replaces the application/json default rather than adding a second value.
  json["headers"] = Json::array({row("Content-Type", "application/problem+json")});
  EXPECT_EQ(header_values(echoed(app.send(json)), "Content-Type"),
            std::vector<std::string>{"application/problem+json"});
  // An empty JSON body does not parse and fails with the JSON-format error prefix.
  json["body"] = "";
  EXPECT_EQ(error_text(app.send(json)).rfind("JSON 正文格式错误：", 0), 0u);

  // A text body is sent byte for byte and gets no Content-Type of its own.
  Json text = request("PUT", server.url("/echo"));
  text["body_type"] = "text";
  text["body"] = "a=b";
  echo = echoed(app.send(text));
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(body_of(echo), "a=b");
  EXPECT_TRUE(header_values(echo, "Content-Type").empty());

  // A url-encoded form writes a space as + and & as %26. A row marked "file" is still sent as its
  // text value here, not read from disk.
  Json form = request("POST", server.url("/echo"));
  form["body_type"] = "form";
  form["form"] = Json::array({form_row("a", "x y", "text"), form_row("b", "&", "file")});
  echo = echoed(app.send(form));
  EXPECT_EQ(body_of(echo), "a=x+y&b=%26");
  EXPECT_EQ(header_values(echo, "Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});

  // Of the three Content-Type rows, the one carrying its own boundary does not arrive. The other
  // two arrive in row order, followed by one with the generated boundary, which the checks below
  // expect at index 2.
  Json multi = request("POST", server.url("/echo"));
  multi["body_type"] = "multipart";
  multi["headers"] = Json::array({row("Content-Type", "multipart/form-data; boundary=x"),
                                  row("content-type", "text/plain"), row(" Content-Type", "multipart/form-data")});
  // A value_type of "" is sent as a plain field. A file field sends the file's bytes, with only
  // the file name as filename.
  multi["form"] = Json::array({form_row("t", "v", ""), form_row("f", (files.path() / "a.txt").string(), "file")});
  echo = echoed(app.send(multi));
  auto types = header_values(echo, "Content-Type");
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0], "text/plain");
  EXPECT_EQ(types[1], "multipart/form-data");
  ASSERT_EQ(types[2].rfind("multipart/form-data; boundary=", 0), 0u);
  // 30 is the length of "multipart/form-data; boundary=", so b is the generated boundary alone.
  const std::string b = types[2].substr(30);
  // Each part is "--boundary", its headers, a blank line, the value and CRLF. The body closes with
  // "--boundary--".
  EXPECT_EQ(body_of(echo), "--" + b + "\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n" +
                               std::string("file\0bytes", 10) + "\r\n--" + b + "--\r\n");

  // resize_file grows the file to 104,857,600 bytes, which is 100 × 1024 × 1024 and exactly the
  // cap, so it is still sent. /count answers the number of body bytes it got, which is larger
  // because of the multipart framing.
  std::filesystem::resize_file(files.path() / "a.txt", 104'857'600);
  Json big = request("POST", server.url("/count"));
  big["body_type"] = "multipart";
  big["form"] = Json::array({form_row("f", (files.path() / "a.txt").string(), "file")});
  auto sent = app.send(big);
  ASSERT_EQ(sent.outcome, lib::Outcome::kOk) << sent.value.dump();
  EXPECT_GT(std::stoull(sent.value["body"].get<std::string>()), 104'857'600u);
  // One byte over the cap is refused before sending, and the error names the path.
  std::filesystem::resize_file(files.path() / "a.txt", 104'857'601);
  EXPECT_EQ(error_text(app.send(big)), "上传文件不能超过 100 MB：" + (files.path() / "a.txt").string());

  struct Case {
    Json row;
    std::string error;
  };
  // A directory, a missing file and the value type "File" are each refused. The last case shows
  // value types are matched case-sensitively.
  const Case kCases[] = {
      {form_row("f", files.path().string(), "file"), "上传路径不是文件：" + files.path().string()},
      {form_row("f", (files.path() / "none").string(), "file"),
       "无法读取上传文件：" + (files.path() / "none").string()},
      {form_row("f", "x", "File"), "不支持的 multipart 字段类型"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Json bad = request("POST", server.url("/echo"));
    bad["body_type"] = "multipart";
    bad["form"] = Json::array({c.row});
    EXPECT_EQ(error_text(app.send(bad)), c.error);
  }
  // An unknown body_type is refused with its own text.
  Json unknown = request("POST", server.url("/echo"));
  unknown["body_type"] = "xml";
  EXPECT_EQ(error_text(app.send(unknown)), "不支持的正文类型");
}

// Ten redirects in a row are followed, and an eleventh makes the request fail.
TEST(ApiSend, ResponsesRedirectsAndTheCap) {
  OriginServer server;
  ApiApp app(test_support::memory_keychain());

  auto ten = app.send(request("GET", server.url("/redirect/10")));
  ASSERT_EQ(ten.outcome, lib::Outcome::kOk) << ten.value.dump();
  EXPECT_EQ(ten.value["body"], "done");
  EXPECT_EQ(error_text(app.send(request("GET", server.url("/redirect/11")))).rfind("请求失败：", 0), 0u);

  // The response cap is 5,242,880 bytes (5 × 1024 × 1024). A body of exactly that size is whole,
  // while a 6 MiB body is cut to the cap and marked truncated.
  auto whole = app.send(request("GET", server.url("/bytes/5242880")));
  ASSERT_EQ(whole.outcome, lib::Outcome::kOk);
  EXPECT_EQ(whole.value["size_bytes"], 5242880);
  EXPECT_EQ(whole.value["truncated"], false);
  auto cut = app.send(request("GET", server.url("/bytes/6291456")));
  ASSERT_EQ(cut.outcome, lib::Outcome::kOk) << cut.value.dump();
  EXPECT_EQ(cut.value["size_bytes"], 5242880);
  EXPECT_EQ(cut.value["body"].get<std::string>().size(), 5242880u);
  EXPECT_EQ(cut.value["truncated"], true);

  // A body served as image/png comes back base64-encoded, and body_encoding says so.
  auto png = app.send(request("GET", server.url("/raw?type=image/png&hex=89504e47")));
  ASSERT_EQ(png.outcome, lib::Outcome::kOk);
  EXPECT_EQ(png.value["body"], "iVBORw==");
  EXPECT_EQ(png.value["body_encoding"], "base64");

  // A HEAD answer and a 204 both come back as an empty text body of size 0.
  for (const char* method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    auto empty = app.send(request(method, server.url(std::string(method) == "HEAD" ? "/bytes/10" : "/status/204")));
    ASSERT_EQ(empty.outcome, lib::Outcome::kOk) << empty.value.dump();
    EXPECT_EQ(empty.value["body"], "");
    EXPECT_EQ(empty.value["body_encoding"], "text");
    EXPECT_EQ(empty.value["size_bytes"], 0);
  }
  // A status with no standard reason phrase gets an empty status_text.
  auto odd = app.send(request("GET", server.url("/status/299")));
  EXPECT_EQ(odd.value["status_text"], "");
  // Response header names come back lower-cased, in the order the server sent them.
  auto headers = app.send(request("GET", server.url("/bytes/1"))).value["headers"];
  EXPECT_EQ(headers[0]["key"], "content-type");  // names lower-cased, in the server's order
}

// The request that reaches a redirect's target: the method and body as RFC 9110 has
// them, the body's own fields only with the body, and the origin's credentials only at
// that origin.
TEST(ApiSend, RedirectsCarryTheRightRequest) {
  // The same redirect route is hit once per case, so the server's record grows by two entries for
  // each case.
  OriginServer server;
  OriginServer other;
  ApiApp app(test_support::memory_keychain());
  // The target path is percent-encoded so it can ride in the to= query parameter of the redirect
  // route.
  const std::string to_here = url::percent_encode("/echo/target", url::EncodeSet::kComponent);

  struct Case {
    std::string method;
    int status;
    std::string arrives_as;
    bool with_body;
  };
  // 301 and 302 turn only POST into GET, 303 turns everything but HEAD into GET, and 307 and 308
  // keep the method. Only a request that arrives as GET or HEAD loses its body.
  const Case kCases[] = {
      {"POST", 301, "GET", false},    {"POST", 302, "GET", false},    {"POST", 303, "GET", false},
      {"POST", 307, "POST", true},    {"POST", 308, "POST", true},    {"PUT", 301, "PUT", true},
      {"PUT", 302, "PUT", true},      {"PUT", 303, "GET", false},     {"PUT", 307, "PUT", true},
      {"PUT", 308, "PUT", true},      {"PATCH", 302, "PATCH", true},  {"PATCH", 303, "GET", false},
      {"DELETE", 301, "DELETE", true}, {"DELETE", 303, "GET", false}, {"DELETE", 308, "DELETE", true},
      {"GET", 303, "GET", false},     {"HEAD", 303, "HEAD", false},   {"HEAD", 301, "HEAD", false},
      {"OPTIONS", 307, "OPTIONS", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " redirected by " + std::to_string(c.status));
    Json r = request(c.method, server.url("/moved/" + std::to_string(c.status) + "?to=" + to_here));
    if (c.method != "GET" && c.method != "HEAD") {
      r["body_type"] = "text";
      r["body"] = "payload";
    }
    r["headers"] = Json::array({row("Content-Type", "text/plain"), row("Content-Language", "en"), row("X-Keep", "1")});
    r["auth_type"] = "bearer";
    r["auth_token"] = "tok";
    // seen() holds every request so far, so this case's two entries start at index before.
    const std::size_t before = server.seen().size();
    auto answer = app.send(r);
    ASSERT_EQ(answer.outcome, lib::Outcome::kOk) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], 200);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 2);
    const Seen& first = seen[before];
    const Seen& target = seen[before + 1];
    EXPECT_EQ(first.method, c.method);
    EXPECT_EQ(target.method, c.arrives_as);
    EXPECT_EQ(target.target, "/echo/target");
    EXPECT_EQ(target.body, c.with_body ? "payload" : "");
    // "7" is the length of "payload". A request that arrives without its body carries no
    // Content-Length.
    EXPECT_EQ(target.values("Content-Length"),
              c.with_body ? std::vector<std::string>{"7"} : (c.arrives_as == "POST" ? std::vector<std::string>{"0"}
                                                                                      : std::vector<std::string>{}));
    // Content-Type and Content-Language go along only when the body does, or when the method is
    // unchanged (GET or HEAD after a 303). X-Keep is never dropped.
    const bool kept_type = c.with_body || c.arrives_as == c.method;
    EXPECT_EQ(target.values("Content-Type").size(), kept_type ? 1u : 0u);
    EXPECT_EQ(target.values("Content-Language").size(), kept_type ? 1u : 0u);
    EXPECT_EQ(target.values("X-Keep"), std::vector<std::string>{"1"});
    // The redirect stays on the same origin, so the bearer header goes along.
    EXPECT_EQ(target.values("Authorization"), std::vector<std::string>{"Bearer tok"}) << "same origin";
    EXPECT_EQ(target.connection, first.connection) << "the redirect's connection serves its target";
  }

  // To another origin the origin's own fields stay behind, and do not come back with a
  // later redirect home.
  const std::string back = url::percent_encode(server.url("/echo/home"), url::EncodeSet::kComponent);
  // The chain is: this server 308, then the other server 307, then back here. back is encoded
  // inside away, and away is encoded again, so each hop decodes one layer.
  const std::string away =
      url::percent_encode(other.url("/moved/307?to=" + back), url::EncodeSet::kComponent);
  Json r = request("PUT", server.url("/moved/308?to=" + away));
  r["body_type"] = "text";
  r["body"] = "payload";
  // The Host row is checked below: it does not reach the other origin in place of that origin's
  // own host.
  r["headers"] = Json::array({row("X-Keep", "1"), row("Host", "example.test")});
  r["cookies"] = Json::array({row("session", "s1")});
  r["auth_type"] = "basic";
  r["auth_username"] = "u";
  r["auth_password"] = "p";
  ASSERT_EQ(app.send(r).outcome, lib::Outcome::kOk);
  // At the other origin, 308 kept PUT and the body, and X-Keep survives. Authorization and Cookie
  // are dropped, and Host names the other server's own port.
  auto there = other.seen().back();
  EXPECT_EQ(there.method, "PUT");
  EXPECT_EQ(there.body, "payload");
  EXPECT_EQ(there.values("X-Keep"), std::vector<std::string>{"1"});
  EXPECT_TRUE(there.values("Authorization").empty());
  EXPECT_TRUE(there.values("Cookie").empty());
  EXPECT_EQ(there.values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(other.port())});
  // Coming home after leaving the origin does not bring the credentials or the cookie back.
  auto home = server.seen().back();
  EXPECT_EQ(home.target, "/echo/home");
  EXPECT_EQ(home.body, "payload");
  EXPECT_TRUE(home.values("Authorization").empty());
  EXPECT_TRUE(home.values("Cookie").empty());
}

// Only 301, 302, 303, 307 and 308 are followed; any other answer, and a redirect to
// nowhere it could go, is shown as it came.
TEST(ApiSend, OtherAnswersWithALocationAreShown) {
  // Each answer is returned as the final response, and only the first request reaches the server.
  OriginServer server;
  ApiApp app(test_support::memory_keychain());
  const std::string echo = url::percent_encode("/echo", url::EncodeSet::kComponent);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // 300, 304, 305, 306 and 399 are not followed, and 304 comes with no body. A 302 with no to= is
  // shown as it came, and so are Locations with an ftp or app scheme.
  const Case kCases[] = {
      {"/moved/300?to=" + echo, 300, "moved"},
      {"/moved/304?to=" + echo, 304, ""},
      {"/moved/305?to=" + echo, 305, "moved"},
      {"/moved/306?to=" + echo, 306, "moved"},
      {"/moved/399?to=" + echo, 399, "moved"},
      {"/moved/302", 302, "moved"},
      {"/moved/302?to=" + url::percent_encode("ftp://127.0.0.1/x", url::EncodeSet::kComponent), 302, "moved"},
      {"/moved/301?to=" + url::percent_encode("app://callback?code=1", url::EncodeSet::kComponent), 301, "moved"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::size_t before = server.seen().size();
    auto answer = app.send(request("GET", server.url(c.path)));
    ASSERT_EQ(answer.outcome, lib::Outcome::kOk) << answer.value.dump();
    EXPECT_EQ(answer.value["status"], c.status);
    EXPECT_EQ(answer.value["body"], c.body);
    EXPECT_EQ(server.seen().size(), before + 1) << "nothing followed";
  }
}

// A copied Content-Length or Transfer-Encoding row is left out: the body goes with its
// own length, and the next request on the same connection arrives whole.
TEST(ApiSend, FramingRowsAreLeftOut) {
  // Framing rows copied by the user must not reach the wire: the body's real length is used, so
  // the next request on the connection is parsed correctly.
  OriginServer server;
  ApiApp app(test_support::memory_keychain());

  Json text = request("POST", server.url("/echo/A"));
  text["body_type"] = "text";
  text["body"] = "hello";
  // Honoring Content-Length 2 would send two of five bytes. Honoring chunked would misframe the
  // body.
  text["headers"] = Json::array({row("Content-Length", "2"), row(" transfer-encoding ", "chunked")});
  // A short timeout keeps a misframed request from stalling the test for long.
  text["timeout_seconds"] = 5;
  ASSERT_EQ(app.send(text).outcome, lib::Outcome::kOk);
  // This second request on the same connection only arrives intact if the first one's framing was
  // right.
  ASSERT_EQ(app.send(request("GET", server.url("/echo/B"))).outcome, lib::Outcome::kOk);

  Json json = request("PUT", server.url("/echo/C"));
  json["body_type"] = "json";
  json["body"] = R"({"b": [1, 2], "a": 1})";
  // 23 is wrong for the body as sent. The re-serialized {"a":1,"b":[1,2]} is 17 bytes, which is
  // the value checked below.
  json["headers"] = Json::array({row("content-length", "23")});
  json["timeout_seconds"] = 5;
  ASSERT_EQ(app.send(json).outcome, lib::Outcome::kOk);

  Json get = request("GET", server.url("/echo/D"));
  // A GET with a Content-Length row but no body must go out with no Content-Length at all.
  get["headers"] = Json::array({row("Content-Length", "5")});
  get["timeout_seconds"] = 5;
  ASSERT_EQ(app.send(get).outcome, lib::Outcome::kOk);

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<std::string, std::string> kWant[] = {
      {"POST", "hello"}, {"GET", ""}, {"PUT", R"({"a":1,"b":[1,2]})"}, {"GET", ""}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].target);
    EXPECT_EQ(seen[i].method, kWant[i].first);
    EXPECT_EQ(seen[i].body, kWant[i].second);
    EXPECT_TRUE(seen[i].values("Transfer-Encoding").empty());
    // Connection 0 is the first connection the server accepted, so all four requests shared it.
    EXPECT_EQ(seen[i].connection, 0) << "one connection for all";
  }
  // Content-Length must match the body actually sent: 5 for "hello" and 17 for the rewritten JSON.
  EXPECT_EQ(seen[0].values("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_EQ(seen[2].values("Content-Length"), std::vector<std::string>{"17"});
  EXPECT_TRUE(seen[3].values("Content-Length").empty());
}

// Coded answers come back decoded, with the coding and the size that came noted; one
// that cannot be decoded comes back as the bytes that came.
TEST(ApiSend, CodedAnswersAreDecoded) {
  using test_support::Coding;
  using test_support::encode;
  // Checks the advertised Accept-Encoding, decoding of each coding, raw bytes kept when decoding
  // fails, and the cap on decoded size.
  OriginServer server;
  ApiApp app(test_support::memory_keychain());
  const std::string json = R"({"名":"值","list":[1,2,3],"text":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  // Builds a /raw URL that makes the server answer with these bytes (hex-encoded in the URL), the
  // given type, and the coding string as sent.
  auto raw_url = [&](const std::string& coding, const std::string& bytes, const std::string& type) {
    return server.url("/raw?type=" + type + "&coding=" + url::percent_encode(coding, url::EncodeSet::kComponent) +
                      "&hex=" + util::to_hex(bytes.data(), bytes.size()));
  };

  // With no row, the client advertises its four codings. A user row replaces that list.
  EXPECT_EQ(header_values(echoed(app.send(request("GET", server.url("/echo")))), "Accept-Encoding"),
            std::vector<std::string>{"gzip, deflate, br, zstd"});
  Json own = request("GET", server.url("/echo"));
  own["headers"] = Json::array({row("Accept-Encoding", "identity")});
  EXPECT_EQ(header_values(echoed(app.send(own)), "Accept-Encoding"), std::vector<std::string>{"identity"});

  struct Decoded {
    std::string coding;
    std::string coded;
  };
  // zlib-wrapped and raw deflate are both accepted under "deflate". "deflate, gzip" means deflate
  // was applied first, so the client must undo gzip first.
  const Decoded kDecoded[] = {
      {"gzip", encode(Coding::kGzip, json)},
      {"deflate", encode(Coding::kZlibDeflate, json)},
      {"deflate", encode(Coding::kRawDeflate, json)},
      {"br", encode(Coding::kBrotli, json)},
      {"zstd", encode(Coding::kZstd, json)},
      {"deflate, gzip", encode(Coding::kGzip, encode(Coding::kZlibDeflate, json))},
  };
  for (const auto& c : kDecoded) {
    SCOPED_TRACE(c.coding);
    auto answer = app.send(request("GET", raw_url(c.coding, c.coded, "application/json")));
    ASSERT_EQ(answer.outcome, lib::Outcome::kOk) << answer.value.dump();
    EXPECT_EQ(answer.value["body"], json);
    EXPECT_EQ(answer.value["body_encoding"], "text");
    EXPECT_EQ(answer.value["size_bytes"], json.size());
    // The note gives the codings as sent, the coded size received, decoded true and an empty
    // error.
    EXPECT_EQ(answer.value["content_coding"],
              (Json{{"codings", c.coding}, {"received_bytes", c.coded.size()}, {"decoded", true}, {"error", ""}}));
  }

  struct Kept {
    std::string name, coding, bytes, body, encoding;
  };
  const std::string gzip = encode(Coding::kGzip, json);
  // Seven arbitrary bytes, three of them built from an explicit length so the embedded NUL is
  // kept.
  const std::string noise = "\x1f\x8b\xff\xfe" + std::string("\0\x01\x80", 3);
  // Each undecodable body comes back as the received bytes, noted with decoded false and a
  // non-empty error. Base64 is used unless the bytes are readable text. The cut-short case drops
  // the last 8 bytes of a valid gzip stream.
  const Kept kKept[] = {
      {"not gzip", "gzip", noise, util::base64_encode(noise), "base64"},
      {"cut short", "gzip", gzip.substr(0, gzip.size() - 8), util::base64_encode(gzip.substr(0, gzip.size() - 8)),
       "base64"},
      {"unknown coding", "compress", noise, util::base64_encode(noise), "base64"},
      {"text that is no gzip", "gzip", "plain words", "plain words", "text"},
  };
  for (const auto& c : kKept) {
    SCOPED_TRACE(c.name);
    auto answer = app.send(request("GET", raw_url(c.coding, c.bytes, "application/json")));
    ASSERT_EQ(answer.outcome, lib::Outcome::kOk) << answer.value.dump();
    EXPECT_EQ(answer.value["body"], c.body);
    EXPECT_EQ(answer.value["body_encoding"], c.encoding);
    EXPECT_EQ(answer.value["size_bytes"], c.bytes.size());
    const Json& coding = answer.value["content_coding"];
    EXPECT_EQ(coding["codings"], c.coding);
    EXPECT_EQ(coding["received_bytes"], c.bytes.size());
    EXPECT_EQ(coding["decoded"], false);
    EXPECT_NE(coding["error"], "");
  }

  // A small body that decodes to more than the cap is cut there.
  const std::string bomb = encode(Coding::kGzip, std::string(6u << 20, 'z'));
  auto cut = app.send(request("GET", raw_url("gzip", bomb, "text/plain")));
  ASSERT_EQ(cut.outcome, lib::Outcome::kOk);
  EXPECT_EQ(cut.value["size_bytes"], 5242880);
  EXPECT_EQ(cut.value["truncated"], true);
  EXPECT_EQ(cut.value["content_coding"]["decoded"], true);
  EXPECT_EQ(cut.value["content_coding"]["received_bytes"], bomb.size());

  // Nothing to decode: no note.
  auto plain = app.send(request("GET", server.url("/bytes/3")));
  EXPECT_EQ(plain.value["content_coding"], nullptr);
  auto identity = app.send(request("GET", raw_url("identity", "abc", "text/plain")));
  EXPECT_EQ(identity.value["content_coding"], nullptr);
  EXPECT_EQ(identity.value["body"], "abc");
}

// A kept connection that its server drops while it is idle is replaced by a new one,
// however often the new socket gets the number of the old one.
TEST(ApiSend, DroppedConnectionsAreReplaced) {
  // /hang-up answers "bye" and then the server closes the connection, so each round leaves a dead
  // kept connection behind.
  OriginServer server;
  ApiApp app(test_support::memory_keychain());
  Json bye = request("GET", server.url("/hang-up"));
  Json echo = request("GET", server.url("/echo"));
  // The chained assignment gives both requests a 5-second timeout.
  bye["timeout_seconds"] = echo["timeout_seconds"] = 5;
  constexpr int kDrops = 5;
  for (int i = 0; i < kDrops; ++i) {
    SCOPED_TRACE(i);
    auto dropped = app.send(bye);
    ASSERT_EQ(dropped.outcome, lib::Outcome::kOk) << dropped.value.dump();
    EXPECT_EQ(dropped.value["body"], "bye");
    // libcurl may find the dropped connection only when it sends on it, and then sends
    // again on a new one (without the empty query).
    EXPECT_EQ(echoed(app.send(echo))["method"], "GET");
    // A second echo confirms that the replacement connection works for ordinary use.
    EXPECT_EQ(echoed(app.send(echo))["method"], "GET");
  }
  // 6 connections: the first one plus one new one after each of the 5 drops.
  EXPECT_EQ(server.connections_accepted(), kDrops + 1) << "one new connection for each dropped one";
}

// Reads the request registry.
template <class App, class Read>
bool read_registry(App& app, Read read) {
  // If lock() yields a guard, the reader runs on the map it guards. Otherwise the test fails and
  // reports false.
  if (auto requests = app.state().api_requests.lock()) return read(**requests);
  ADD_FAILURE() << "the request registry lock is broken";
  return false;
}

template <class App>
bool registered(App& app, const std::string& id) {
  // An id counts as registered while the registry map holds a key for it.
  return read_registry(app, [&](const auto& requests) { return requests.count(id) > 0; });
}

TEST(ApiSend, CancelTimeoutAndRegistry) {
  OriginServer server;
  ApiApp app(test_support::memory_keychain());

  // start dispatches the call without waiting, so the request can be cancelled while /slow is
  // still answering.
  auto waiting = app.start("tool-api", "send_api_request",
                           Json{{"input", request("GET", server.url("/slow"))}, {"requestId", "c1"}});
  // Polls for up to 500 × 10 ms = 5 s, so the cancel is sent only after the id is in the registry.
  for (int i = 0; i < 500 && !registered(app, "c1"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A cancel answers null.
  EXPECT_EQ(app.call("tool-api", "cancel_api_request", Json{{"requestId", "c1"}}).value, nullptr);
  {
    SCOPED_TRACE("cancel must not wait for the server");
    // The bounded wait turns a cancel that waited for the server into a failure rather than a
    // hang.
    EXPECT_EQ(error_text(waiting.wait(std::chrono::seconds(5))), "请求已取消");
  }
  // Cancelling an unknown id is not an error and also answers null.
  EXPECT_EQ(app.call("tool-api", "cancel_api_request", Json{{"requestId", "never"}}).value, nullptr);

  // A reused id cancels the earlier request; the later one runs on.
  auto first = app.start("tool-api", "send_api_request",
                         Json{{"input", request("GET", server.url("/slow"))}, {"requestId", "same"}});
  for (int i = 0; i < 500 && !registered(app, "same"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Sending again with the same id cancels the first request still on /slow, and the new one
  // completes.
  auto second = app.send(request("GET", server.url("/echo")), "same");
  EXPECT_EQ(second.outcome, lib::Outcome::kOk);
  EXPECT_EQ(error_text(first.wait()), "请求已取消");
  // Both the cancelled and the finished request leave the registry, so no entry outlives its
  // request.
  EXPECT_TRUE(read_registry(app, [](const auto& requests) { return requests.empty(); }));

  // An id of 101 characters is refused, while 100 characters and an all-blank id are accepted.
  EXPECT_EQ(error_text(app.send(request("GET", server.url("/echo")), std::string(101, 'x'))), "无效的请求标识");
  EXPECT_EQ(app.send(request("GET", server.url("/echo")), std::string(100, 'x')).outcome, lib::Outcome::kOk);
  EXPECT_EQ(app.send(request("GET", server.url("/echo")), "  ").outcome, lib::Outcome::kOk);

  Json quick = request("GET", server.url("/slow"));
  quick["timeout_seconds"] = 0;  // clamped to one second
  EXPECT_EQ(error_text(app.send(quick)), "请求超时");
}

// A cancel dispatched right behind its request, before the request's task has run,
// still finds it: the id is registered when the request is dispatched.
TEST(ApiSend, CancelRightBehindItsRequest) {
  // Forty rounds repeat the race between a request and a cancel sent right after it.
  OriginServer server;
  ApiApp app(test_support::memory_keychain());
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string id = "behind-" + std::to_string(i);
    auto sent = app.start("tool-api", "send_api_request",
                          Json{{"input", request("GET", server.url("/slow"))}, {"requestId", id}});
    // Dispatched at once, with no wait for the request to register or start.
    auto cancel = app.start("tool-api", "cancel_api_request", Json{{"requestId", id}});
    EXPECT_EQ(cancel.wait().value, nullptr);
    EXPECT_EQ(error_text(sent.wait()), "请求已取消");
  }
  EXPECT_TRUE(read_registry(app, [](const auto& requests) { return requests.empty(); }));
  // A request whose arguments are refused leaves no registration behind.
  auto refused = app.start("tool-api", "send_api_request", Json{{"input", 5}, {"requestId", "refused"}});
  EXPECT_EQ(refused.wait().outcome, lib::Outcome::kRejected);
  EXPECT_FALSE(registered(app, "refused"));
}

// A request waiting for its server holds no thread: more of them than the runtime has
// threads of any kind wait on a slow server while a quick request still answers at once,
// and each of them ends at once when cancelled.
TEST(ApiSend, WaitingRequestsHoldNoThread) {
  // Starts 80 requests on /slow, then checks that a quick request and 80 cancels each finish
  // within fixed time bounds.
  OriginServer server;
  ApiApp app(test_support::memory_keychain());
  constexpr int kWaiting = 80;
  std::vector<test_support::PendingCall> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(
        app.start("tool-api", "send_api_request",
                  Json{{"input", request("GET", server.url("/slow"))}, {"requestId", "w" + std::to_string(i)}}));
  }
  // Polls for up to 10 s until all 80 requests hold a connection, so all of them are waiting on
  // the server.
  for (int i = 0; i < 1000 && server.connections_accepted() < kWaiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.connections_accepted(), kWaiting);

  const auto started = std::chrono::steady_clock::now();
  // The quick request must finish within 3 s while the 80 still wait.
  auto quick = app.send(request("GET", server.url("/echo")));
  EXPECT_EQ(quick.outcome, lib::Outcome::kOk) << quick.value.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  for (int i = 0; i < kWaiting; ++i) {
    app.call("tool-api", "cancel_api_request", Json{{"requestId", "w" + std::to_string(i)}});
  }
  for (auto& call : waiting) EXPECT_EQ(error_text(call.wait(std::chrono::seconds(5))), "请求已取消");
  // 8 s from before the quick request covers the quick request, the 80 cancels and every wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << "no request waited for its server";
}

// Checks that TLS succeeds only after the test CA is installed, and that plain and TLS requests go
// through a custom proxy. Bad proxy settings are each refused with their own text.
TEST(ApiSend, HttpsAndCustomProxy) {
  TempDir dir;
  TestCa ca(dir.path());
  OriginServer tls(&ca);
  OriginServer plain;
  ForwardProxy proxy;
  ApiApp app(test_support::memory_keychain());

  // Before the test CA file is set, the TLS server is refused.
  EXPECT_EQ(error_text(app.send(request("GET", tls.url("/echo")))).rfind("请求失败：", 0), 0u)
      << "a server the system does not trust is refused";
  // Installs the test CA. It is reset to "" once the proxy sends are done.
  commands::set_api_client_trust_file_for_tests(ca.ca_cert.string());
  EXPECT_EQ(echoed(app.send(request("GET", tls.url("/echo?q"))))["target"], "/echo?q");

  Json via = request("GET", plain.url("/echo/p"));
  via["proxy_mode"] = "custom";
  // Spaces around the proxy URL are trimmed.
  via["proxy_url"] = " " + proxy.url() + " ";
  auto proxied = app.send(via);
  ASSERT_EQ(proxied.outcome, lib::Outcome::kOk) << proxied.value.dump();
  via["url"] = tls.url("/echo/s");
  // The TLS request goes through a CONNECT tunnel, so its target keeps the trailing '?' as a
  // direct request would.
  EXPECT_EQ(echoed(app.send(via))["target"], "/echo/s?");
  commands::set_api_client_trust_file_for_tests("");
  // Through a proxy libcurl writes the absolute target without the empty query.
  EXPECT_EQ(proxy.seen(),
            (std::vector<std::string>{plain.url("/echo/p"), "CONNECT 127.0.0.1:" + std::to_string(tls.port())}));

  struct Case {
    std::string mode, url, error;
  };
  // A blank proxy URL, a non-URL and a socks5 URL are each refused. "Custom" is an unknown mode,
  // since modes are matched case-sensitively.
  const Case kCases[] = {
      {"custom", "  ", "请填写代理地址"},
      {"custom", "not a url", "请输入有效的代理地址"},
      {"custom", "socks5://127.0.0.1:1080", "代理地址仅支持 HTTP 和 HTTPS"},
      {"Custom", proxy.url(), "不支持的代理模式"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode + " " + c.url);
    Json bad = request("GET", plain.url("/echo"));
    bad["proxy_mode"] = c.mode;
    bad["proxy_url"] = c.url;
    EXPECT_EQ(error_text(app.send(bad)), c.error);
  }
}

}  // namespace
}  // namespace api_test
