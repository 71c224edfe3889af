// The output event's text is written straight from the bytes; it must stay exactly the
// text the page got when the event was a JSON tree written out.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/headless_shell.hpp"
#include "ssh/commands/terminal_events.hpp"
#include "util/byte_array_text.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "webui/bridge.hpp"

namespace ssh::commands {
namespace {

using util::Json;

std::vector<std::uint8_t> every_byte() {
  std::vector<std::uint8_t> all(256);
  for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
  return all;
}

// A full 64 KiB chunk with every byte value in every position class (digit counts change
// the width of each entry, so a wrong width shows as a shifted text).
std::vector<std::uint8_t> large_chunk() {
  std::vector<std::uint8_t> bytes(65536);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> bytes;
};

std::vector<Case> cases() {
  return {{"empty", {}},          {"one zero", {0}},         {"one byte per width", {7, 42, 255}},
          {"0..255", every_byte()}, {"large", large_chunk()}};
}

TEST(ByteArrayText, WritesWhatTheJsonWriterWrites) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string text = "prefix:";
    util::append_byte_array_text(text, c.bytes);
    EXPECT_EQ(text, "prefix:" + util::dump_compact(Json(c.bytes)));
    // And it reads back as the same bytes.
    EXPECT_EQ(Json::parse(text.substr(7)).get<std::vector<std::uint8_t>>(), c.bytes);
  }
  EXPECT_EQ([] {
    std::string s;
    util::append_byte_array_text(s, std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
    return s;
  }(),
            "[0,9,10,99,100,255]");
}

TEST(TerminalEventText, IsTheTextOfItsJsonForEveryKind) {
  const auto id = util::Uuid::v4();
  std::vector<TerminalEvent> events;
  for (const auto& c : cases()) events.push_back({id, 1, OutputEvent{c.bytes}});
  events.push_back({id, 18446744073709551615ull, OutputEvent{{1, 2, 3}}});
  events.push_back({id, 2, StateEvent{session::SessionState::kConnected}});
  events.push_back({id, 3, FailureEvent{"disconnected", "SSH 终端连接已断开 \"quoted\"\n"}});
  for (const auto& e : events) {
    EXPECT_EQ(e.to_text(), util::dump_compact(e.to_json()));
    // The desktop shell wraps it for the page as it wrapped the JSON value.
    EXPECT_EQ(webui::channel_message_text("c-\"1\"", e.to_text()),
              util::dump_compact(webui::channel_message("c-\"1\"", e.to_json())));
  }
}

// A text message reaches a JSON-only receiver as the same message, and a text receiver
// as the same text.
TEST(TerminalEventText, HeadlessChannelDeliversTextEitherWay) {
  platform::HeadlessShell shell;
  const TerminalEvent event{util::Uuid::v4(), 5, OutputEvent{every_byte()}};
  std::vector<Json> parsed;
  shell.set_channel_sink([&](const std::string&, const std::string&, const Json& m) { parsed.push_back(m); });
  auto channel = shell.channel("main", Json{{"$channel", "c"}});
  ASSERT_TRUE(channel);
  ASSERT_TRUE(channel->send_text(event.to_text()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0], event.to_json());

  std::vector<std::string> texts;
  shell.set_channel_text_sink([&](const std::string&, const std::string&, const std::string& t) { texts.push_back(t); });
  ASSERT_TRUE(channel->send_text(event.to_text()));
  ASSERT_TRUE(channel->send(Json{{"kind", "state"}}));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], util::dump_compact(event.to_json()));
  EXPECT_EQ(texts[1], R"({"kind":"state"})");
  EXPECT_EQ(parsed.size(), 1u);
}

}  // namespace
}  // namespace ssh::commands
