// The output event's text is written straight from the bytes; it must stay exactly the
// text of the event's JSON tree, and its Base64 must give the page back every byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless_shell.hpp"
#include "ssh/commands/terminal_events.hpp"
#include "ssh/session/terminal.hpp"
#include "util/base64.hpp"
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

// A chunk of the largest size, of noise: every byte value in every position of the
// three-byte groups that Base64 writes as four characters.
std::vector<std::uint8_t> large_chunk() {
  std::vector<std::uint8_t> bytes(session::kMaxChunkBytes);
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

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The bytes the page reads back from an output event's text.
std::vector<std::uint8_t> page_bytes(const std::string& event_text) {
  auto bytes = util::base64_decode(Json::parse(event_text).at("bytes").get<std::string>());
  return bytes.value_or(std::vector<std::uint8_t>{0xde, 0xad});
}

TEST(TerminalEventText, OutputBytesComeBackExactly) {
  const auto id = util::Uuid::v4();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_bytes(TerminalEvent{id, 9, OutputEvent{c.bytes}}.to_text()), c.bytes);
  }
  // Standard alphabet, padded: what the page's decoder reads.
  EXPECT_EQ(Json::parse(TerminalEvent{id, 1, OutputEvent{{0xfb, 0xff}}}.to_text())["bytes"], "+/8=");
  EXPECT_EQ(Json::parse(TerminalEvent{id, 1, OutputEvent{bytes_of("\xE4\xB8\xAD")}}.to_text())["bytes"], "5Lit");

  // A character cut between two chunks arrives as the two halves, unchanged (the
  // terminal joins them); the bytes are never read as text on the way.
  const std::string text = "a\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80" "b";  // "a中文😀b"
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto first = page_bytes(TerminalEvent{id, 2, OutputEvent{bytes_of(text.substr(0, cut))}}.to_text());
    const auto second = page_bytes(TerminalEvent{id, 3, OutputEvent{bytes_of(text.substr(cut))}}.to_text());
    std::string joined(first.begin(), first.end());
    joined.append(second.begin(), second.end());
    EXPECT_EQ(joined, text);
  }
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
