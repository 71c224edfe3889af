#include "http/sync_body.hpp"

#include <cstring>
#include <string_view>

#include "http/client.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"

namespace http {
namespace {

// A short field as the JSON library writes it (quoted, escaped).
void append_string(std::string& out, const std::string& value) { out += util::dump_compact(util::Json(value)); }

// Walks a JSON text without building anything: just enough structure to find the
// entries' ciphertexts. Each step answers false on text it does not expect; the caller
// then takes nothing and leaves the reading (and its error) to the decoder.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  struct Str {
    std::size_t open = 0;   // the opening quote
    std::size_t close = 0;  // the closing quote
    bool escaped = false;   // holds a backslash
    std::string_view raw(std::string_view text) const { return text.substr(open + 1, close - open - 1); }
  };

  std::size_t pos() const { return pos_; }
  bool at_end() {
    blanks();
    return pos_ == text_.size();
  }
  // Consumes `c` after blanks.
  bool eat(char c) {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool next_is(char c) {
    blanks();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  bool string(Str& s) {
    blanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    s.open = pos_;
    s.escaped = false;
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        s.escaped = true;
        ++i;
      } else if (text_[i] == '"') {
        s.close = i;
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }
  // Any one value: a string, a nested object or array, or a bare word (number, literal).
  bool skip_value() {
    blanks();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      Str ignored;
      return string(ignored);
    }
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == '"') {
          Str ignored;
          if (!string(ignored)) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) ++pos_;
    return pos_ > start;
  }

 private:
  void blanks() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text) {
    if (util::hex_digit_value(c) < 0) return false;
  }
  return true;
}

// One entry of "records": where its ciphertext is, when it can be taken.
bool scan_entry(Scanner& in, std::string_view text, std::optional<Scanner::Str>& found) {
  found.reset();
  if (!in.next_is('{')) return in.skip_value();
  in.eat('{');
  bool plain = true;
  int ciphertexts = 0;
  if (!in.eat('}')) {
    do {
      Scanner::Str key;
      if (!in.string(key) || !in.eat(':')) return false;
      if (key.escaped) plain = false;
      if (!key.escaped && key.raw(text) == "ciphertext") {
        ++ciphertexts;
        Scanner::Str value;
        if (in.next_is('"')) {
          if (!in.string(value)) return false;
          if (!value.escaped && is_hex_bytes(value.raw(text))) found = value;
        } else if (!in.skip_value()) {
          return false;
        }
      } else if (!in.skip_value()) {
        return false;
      }
    } while (in.eat(','));
    if (!in.eat('}')) return false;
  }
  if (!plain || ciphertexts != 1) found.reset();
  return true;
}

// The ciphertexts of the answer's entries, by position; false when the text does not
// scan or is not of the plain shape.
bool scan_answer(std::string_view text, std::vector<std::optional<Scanner::Str>>& entries) {
  Scanner in(text);
  if (!in.eat('{')) return false;
  bool seen_records = false;
  if (!in.eat('}')) {
    do {
      Scanner::Str key;
      if (!in.string(key) || !in.eat(':')) return false;
      // An escaped key might spell "records".
      if (key.escaped) return false;
      if (key.raw(text) == "records") {
        if (seen_records) return false;
        seen_records = true;
        if (!in.next_is('[')) return false;
        in.eat('[');
        if (!in.eat(']')) {
          do {
            std::optional<Scanner::Str> found;
            if (!scan_entry(in, text, found)) return false;
            entries.push_back(found);
          } while (in.eat(','));
          if (!in.eat(']')) return false;
        }
      } else if (!in.skip_value()) {
        return false;
      }
    } while (in.eat(','));
    if (!in.eat('}')) return false;
  }
  return in.at_end();
}

}  // namespace

void PushBody::add(const PushItem& item, std::span<const std::uint8_t> sealed) {
  text_ += items_ == 0 ? R"({"records":[{"tool_id":)" : R"(,{"tool_id":)";
  append_string(text_, item.tool_id);
  text_ += R"(,"record_id":)";
  append_string(text_, item.record_id);
  text_ += R"(,"ciphertext":")";
  util::append_hex(text_, sealed.data(), sealed.size());
  text_ += R"(","nonce":)";
  append_string(text_, item.nonce);
  text_ += R"(,"client_updated_at":)";
  append_string(text_, item.client_updated_at);
  text_ += '}';
  ++items_;
}

std::string PushBody::take() {
  if (items_ == 0) {
    text_ = R"({"records":[]})";
  } else {
    text_ += "]}";
  }
  items_ = 0;
  std::string out = std::move(text_);
  text_.clear();
  return out;
}

std::vector<std::optional<std::vector<std::uint8_t>>> take_pulled_ciphertexts(std::string& body) {
  std::vector<std::optional<Scanner::Str>> found;
  if (!scan_answer(body, found)) return {};
  std::vector<std::optional<std::vector<std::uint8_t>>> taken(found.size());
  // One pass that closes the text over each ciphertext taken (`"…"` becomes `""`):
  // everything before `read` that is kept has moved down to before `write`. Blanks in
  // its place would cost as much again in the parser, which keeps the blanks it skips.
  std::size_t read = 0, write = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) continue;
    const Scanner::Str& s = *found[i];
    auto bytes = util::from_hex(s.raw(body));
    if (!bytes) continue;
    taken[i] = std::move(*bytes);
    const std::size_t kept = s.open + 1 - read;  // up to and with the opening quote
    std::memmove(body.data() + write, body.data() + read, kept);
    write += kept;
    read = s.close;  // the closing quote stays
  }
  std::memmove(body.data() + write, body.data() + read, body.size() - read);
  body.resize(write + body.size() - read);
  return taken;
}

}  // namespace http
