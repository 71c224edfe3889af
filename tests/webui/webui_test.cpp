/*
 * Checks the layer between the embedded web interface and the desktop shell: serving built assets
 * from memory with their MIME types, gunzip with its length check, parsing page calls and building
 * replies and scripts for the page, navigation decisions, file-system grants, and the argument
 * lists for opening links and revealing files. The tests share no state; the gzip helper only
 * makes compressed input for the gunzip test.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <tuple>

#include "platform/fs_scope.hpp"
#include "platform/shell.hpp"
#include "tool_registry/tool_registry.hpp"
#include "webui/assets.hpp"
#include "webui/bridge.hpp"

namespace {

// Only absolute paths inside the asset set are served: / serves the index, while a missing file, a
// parent step and a path without a leading slash all answer 404 as plain text.
TEST(WebAssets, ServesTheEmbeddedInterfaceFromMemory) {
  auto assets = webui::embedded_assets();
  struct Case {
    const char* path;
    int status;
    const char* mime;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/tool-manifest.json", 200, "application/json"},
      {"/missing.js", 404, "text/plain; charset=utf-8"},
      {"/../index.html", 404, "text/plain; charset=utf-8"},
      {"index.html", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = webui::serve(assets, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
  }
  EXPECT_NE(webui::serve(assets, "/").body.find("<title>Kavo Velto</title>"), std::string::npos);
  // The built interface: hashed script and style files under /assets/, each served with its type.
  int scripts = 0, styles = 0;
  // Walks every embedded asset, so each hashed script and style file is checked whatever its name.
  for (const auto& asset : assets) {
    auto path = std::string(asset.path);
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(webui::serve(assets, path).mime, "text/javascript; charset=utf-8") << path;
    } else if (path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(webui::serve(assets, path).mime, "text/css; charset=utf-8") << path;
    }
  }
  EXPECT_GT(scripts, 1);
  EXPECT_GT(styles, 0);
  EXPECT_EQ(webui::serve(assets, "/tool-manifest.json").body, tool_registry::embedded_manifest());
}

TEST(WebAssets, RefusesCorruptGzipAndKnowsItsTypes) {
  // Starts with the gzip magic bytes but does not inflate, so gunzip must fail.
  const unsigned char junk[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff, 0xff};
  EXPECT_FALSE(webui::gunzip(junk));
  // Extensions match regardless of case, and a dot in a directory name is not an extension, so
  // /dir.d/file falls back to octet-stream.
  EXPECT_EQ(webui::mime_type("/a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(webui::mime_type("/a.svg"), "image/svg+xml");
  EXPECT_EQ(webui::mime_type("/dir.d/file"), "application/octet-stream");
}

// 16 + MAX_WBITS asks zlib for the gzip wrapper, and deflateBound sizes the buffer so that one
// Z_FINISH call ends the stream; the buffer is then cut to total_out.
std::vector<unsigned char> gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> out(deflateBound(&zs, text.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The length in the gzip trailer sizes the output up front, and the end of the stream
// checks it: one that is wrong, or a stream cut short, gives an error, never a text
// cut to the promised length.
TEST(WebAssets, GunzipSizesByTheTrailerAndChecksIt) {
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += "line " + std::to_string(i * 7919 % 100'003) + "\n";
  const auto packed = gzip(text);
  struct Case {
    const char* name;
    std::uint32_t trailer_size;  // 0: as written
    std::size_t cut = 0;
    bool ok = true;
  };
  const Case kCases[] = {
      {"right length", 0},
      {"length too small", 10, 0, false},
      {"length one short", static_cast<std::uint32_t>(text.size() - 1), 0, false},
      {"length too large", 0xffffffffu, 0, false},
      {"truncated", 0, 40, false},
      {"trailer missing", 0, 8, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto data = packed;
    // A gzip stream ends with the input length as four bytes, least significant first; this
    // overwrites them, so "length one short" stores the text size minus one.
    if (c.trailer_size) {
      for (int b = 0; b < 4; ++b) data[data.size() - 4 + b] = static_cast<unsigned char>(c.trailer_size >> (8 * b));
    }
    // A cut of 8 removes the whole trailer (CRC and length); a cut of 40 also takes the end of the
    // compressed data.
    data.resize(data.size() - c.cut);
    auto out = webui::gunzip(data);
    ASSERT_EQ(out.ok(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(*out == text);
    }
  }
  // An empty text round-trips: its trailer length is zero and gunzip answers an empty string, not
  // an error.
  auto empty = webui::gunzip(gzip(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// An id may be a number or a string, and a call without args gets an empty object.
TEST(Bridge, ParsesCallsStrictly) {
  auto ok = webui::parse_call(R"({"id":7,"cmd":"open_tool_window","args":{"toolId":"ssh"}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->cmd, "open_tool_window");
  EXPECT_EQ(ok->args["toolId"], "ssh");
  auto no_args = webui::parse_call(R"({"id":"a","cmd":"window_glass_mode"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object() && no_args->args.empty());

  // The calling window is never part of the message.
  for (const char* bad :
       {R"({"id":1,"cmd":"x","args":{},"window":"tool-ssh"})", R"({"cmd":"x"})", R"({"id":1.5,"cmd":"x"})",
        R"({"id":1,"cmd":3})", R"({"id":1,"cmd":"x","args":[1]})", R"([1])", "not json"}) {
    // Refused: an extra window member, a missing id, a fractional id, a non-string cmd, array
    // args, a top-level array and text that is not JSON.
    EXPECT_FALSE(webui::parse_call(bad)) << bad;
  }
}

TEST(Bridge, AnswersArgumentsNestedTooDeepWithoutBuildingThem) {
  auto message = [](std::size_t levels) {
    return R"({"id":9,"cmd":"save_api_workspace","args":{"workspace":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}}";
  };
  auto at_limit = webui::parse_call(message(util::kMaxJsonDepth - 1));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_FALSE(at_limit->refusal);

  // At the limit and far past it the call still parses with its id, so the reply can reach the
  // caller, but it carries a refusal and empty args instead of the nested value.
  for (std::size_t levels : {util::kMaxJsonDepth, std::size_t{60000}}) {
    SCOPED_TRACE(levels);
    auto deep = webui::parse_call(message(levels));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(deep->id, 9);
    EXPECT_EQ(deep->refusal, "invalid args for command `save_api_workspace`: nested deeper than 512 levels");
    EXPECT_TRUE(deep->args.empty());
  }
}

TEST(Bridge, RepliesCarryErrorValuesIntact) {
  util::Json ssh_error = {{"code", "config"}, {"context", "x"}, {"details", nullptr}};
  // A reply holds kind, id and ok, plus error on failure or value on success; the error object,
  // null details included, arrives unchanged.
  EXPECT_EQ(webui::reply_message(3, lib::Outcome::kError, ssh_error),
            (util::Json{{"kind", "reply"}, {"id", 3}, {"ok", false}, {"error", ssh_error}}));
  EXPECT_EQ(webui::reply_message("a", lib::Outcome::kOk, nullptr),
            (util::Json{{"kind", "reply"}, {"id", "a"}, {"ok", true}, {"value", nullptr}}));
  // A value already written as text makes the same message as the value itself.
  for (const auto& [id, outcome, value] : {std::tuple{util::Json(3), lib::Outcome::kOk, util::Json::parse(R"([{"a":"\u00e9"}])")},
                                           std::tuple{util::Json("x\"y"), lib::Outcome::kError, ssh_error}}) {
    // reply_message_text takes the value already dumped as compact text and must give the same
    // text as dumping the whole reply.
    EXPECT_EQ(webui::reply_message_text(id, outcome, util::dump_compact(value)),
              util::dump_compact(webui::reply_message(id, outcome, value)));
  }
  // A channel id is answered only for an object whose single member is $channel with a string
  // value; anything else gives an empty string.
  EXPECT_EQ(webui::channel_id({{"$channel", "c1"}}), "c1");
  EXPECT_EQ(webui::channel_id({{"$channel", "c1"}, {"x", 1}}), "");
  EXPECT_EQ(webui::channel_id({{"$channel", 5}}), "");
}

TEST(Bridge, ScriptsCarryEveryMessageTextIntact) {
  // The text inside the script's string literal must come back as the message: the
  // literal is read as JSON here (it is written in ASCII with JSON's escapes only, which
  // JavaScript reads alike).
  struct Case {
    const char* name;
    std::string text;
    std::string arrives;  // "" when the text itself arrives
  } cases[] = {
      {"empty", "", ""},
      {"integer array", R"({"kind":"output","bytes":[27,91,48,109,10,255]})", ""},
      {"quotes and backslashes", R"({"a":"say \"hi\"\\n","b":"C:\\dir\\"})", ""},
      {"control characters", std::string("\b\f\n\r\t\x01\x1f\x7f", 8), ""},
      {"a closing script tag", R"({"html":"</script><script>alert(1)</script>"})", ""},
      {"line and paragraph separators", "a\u2028b\u2029c", ""},
      {"CJK and an astral character", "中文 Ω \U0001F600", ""},
      {"a lone continuation byte", "a\x80z", "a\uFFFDz"},
      {"an overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"an encoded surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"a sequence cut short", "x\xE4\xB8", "x\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string literal;
    webui::append_js_string(literal, c.text);
    // Every byte of the literal is printable ASCII, so control characters, U+2028, U+2029 and all
    // non-ASCII text appear as escapes.
    for (unsigned char ch : literal) ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << literal;
    // Ill-formed UTF-8 arrives with one U+FFFD per byte in these cases: the overlong pair gives
    // two, the cut-short E4 B8 gives two, and the four bytes past U+10FFFF give four.
    EXPECT_EQ(util::Json::parse(literal), c.arrives.empty() ? c.text : c.arrives) << literal;
    // Well-formed text is written exactly as the JSON library writes it in ASCII.
    if (c.arrives.empty()) {
      // dump(-1, ' ', true) writes compact JSON with every non-ASCII character escaped.
      EXPECT_EQ(literal, util::Json(c.text).dump(-1, ' ', true));
    }

    const std::string script = webui::message_script(c.text);
    EXPECT_EQ(script, R"(document.dispatchEvent(new CustomEvent("kavo:message", {detail: )" + literal + "}));");
    // The channel name holding quotes and U+2028 checks that the channel is escaped before the
    // text is wrapped like any message.
    for (const char* channel : {"c1", "c-\"2\"\u2028"}) {
      EXPECT_EQ(webui::channel_message_script(channel, c.text),
                webui::message_script(webui::channel_message_text(channel, c.text)))
          << channel;
    }
    for (const auto& [id, outcome] :
         {std::pair{util::Json(7), lib::Outcome::kOk}, std::pair{util::Json("a\"b"), lib::Outcome::kError}}) {
      EXPECT_EQ(webui::reply_message_script(id, outcome, c.text),
                webui::message_script(webui::reply_message_text(id, outcome, c.text)))
          << id;
    }
  }
}

// Only the app scheme on host localhost with no user or port, and about:blank, stay in the window;
// https goes out to the opener, and every other case, http and the empty text included, is
// blocked.
TEST(Bridge, NavigationStaysOnTheAppOrigin) {
  using webui::Navigation;
  struct Case {
    const char* uri;
    Navigation want;
  } cases[] = {
      {"kavo://localhost/", Navigation::kAllow},
      {"kavo://localhost/?tool=ssh", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      {"kavo://evil/", Navigation::kBlock},
      {"kavo://user@localhost/", Navigation::kBlock},
      {"kavo://localhost:8080/", Navigation::kBlock},
      {"https://example.com/docs", Navigation::kOpenExternally},
      {"http://example.com/", Navigation::kBlock},
      {"file:///etc/passwd", Navigation::kBlock},
      {"javascript:alert(1)", Navigation::kBlock},
      {"data:text/html,x", Navigation::kBlock},
      {"", Navigation::kBlock},
  };
  for (const auto& c : cases) EXPECT_EQ(webui::decide_navigation(c.uri), c.want) << c.uri;
}

TEST(FsScope, AllowsGrantedPathsOnlyAndRefusesParentSteps) {
  platform::FsScope scope;
  // A grant must be an absolute path without parent steps; true grants a directory and everything
  // under it, false grants one file only.
  ASSERT_TRUE(scope.allow("/data/app/", true));
  ASSERT_TRUE(scope.allow("/home/u/notes.md", false));
  EXPECT_FALSE(scope.allow("relative/dir", true));
  EXPECT_FALSE(scope.allow("/data/app/../etc", true));
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/data/app", true},    {"/data/app/db/x.json", true}, {"/data//app/./y", true},    {"/data/app/../etc", false},
      {"/data/apple", false}, {"/home/u/notes.md", true},    {"/home/u/other.md", false}, {"/home/u", false},
      {"data/app/x", false},
  };
  // Empty and dot steps are ignored and matching goes by whole components, so /data//app/./y is
  // inside the grant while /data/apple and the parent /home/u are not.
  for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(c.path), c.allowed) << c.path;
  scope.forget("/data/app");
  EXPECT_FALSE(scope.is_allowed("/data/app/x"));
}

// Only https with something after the scheme passes, non-ASCII hosts included; a bare scheme, a
// leading dash and every other scheme fail.
TEST(Opener, OpensHttpsOnlyAndPassesPathsAsSingleArguments) {
  for (const char* ok : {"https://example.com", "https://例子.测试/a?b#c"})
    EXPECT_TRUE(platform::check_opener_url(ok)) << ok;
  for (const char* bad : {"http://example.com", "file:///etc/passwd", "https:", "-x", "javascript:x", ""}) {
    EXPECT_FALSE(platform::check_opener_url(bad)) << bad;
  }
  // The path is sent as a file URI inside a one-item list, with its apostrophe, space and brackets
  // percent-encoded so the list's quoting stays whole.
  auto argv = platform::reveal_dbus_argv("/tmp/it's ['x'].md");
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(argv[0], "gdbus");
  EXPECT_EQ(argv[9], "['file:///tmp/it%27s%20%5B%27x%27%5D.md']");
  // The fallback opens the file's directory and passes it as one argument even when it contains a
  // space.
  EXPECT_EQ(platform::reveal_fallback_argv("/tmp/a b/c.md"), (std::vector<std::string>{"xdg-open", "/tmp/a b"}));
}

}  // namespace
