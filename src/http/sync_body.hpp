#pragma once
// The sync requests' bodies, written and read so that a big record's sealed copy is held
// as few times as possible: a push body is written straight from the sealed bytes (never
// through a JSON value and its text), and the ciphertexts of a pull answer are decoded
// out of the answer's text before the rest of it is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace http {

struct PushItem;

// A /sync/push body, {"records":[…]}, written item by item: the same text the JSON
// library writes for that value (PushItem::to_json, compact).
class PushBody {
 public:
  // Room for `bytes` of text, so the body is not copied while it grows.
  void reserve(std::size_t bytes) { text_.reserve(bytes); }
  // Adds `item` with `sealed` (the encrypted data then its tag) as its ciphertext, in
  // hex; item.ciphertext is not read.
  void add(const PushItem& item, std::span<const std::uint8_t> sealed);
  std::size_t items() const { return items_; }
  // The finished text; the body is empty afterwards.
  std::string take();

 private:
  std::string text_;
  std::size_t items_ = 0;
};

// Decodes the ciphertext of each entry of a /sync/pull answer out of `body` and leaves
// there the same answer with those ciphertexts empty (the text closes over them), so the
// answer is parsed without its biggest strings. Answers one slot per
// entry of "records", in order: the decoded bytes, or nullopt where the text stays as
// it came (it is then read as before). Nothing is taken when the answer is not of the
// plain shape: a top-level key or an entry key written with escapes, "records" or an
// entry's "ciphertext" given twice, a ciphertext that is not whole bytes of hex, or text
// that does not scan as JSON.
std::vector<std::optional<std::vector<std::uint8_t>>> take_pulled_ciphertexts(std::string& body);

}  // namespace http
