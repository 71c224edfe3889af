/*
 * Turns JSON values into their stored text under a byte cap, and reads stored files back.
 * LimitedText is the output adapter handed to nlohmann's serializer. It appends to the caller's
 * string and throws Full at the first byte past the limit; that exception unwinds out of the
 * writer and is caught in stored_document_text. Loading checks the metadata, reads the whole file,
 * checks UTF-8 and then parses.
 */
#include "commands/stored_document.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "record/document.hpp"
#include "record/record.hpp"
#include "util/utf8.hpp"

namespace commands {
namespace {

// Takes the JSON writer's output up to `limit` bytes and stops the writer at the first
// byte beyond.
class LimitedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  struct Full {};  // thrown through the writer; caught where it was started

  LimitedText(std::string& out, std::size_t limit) : out_(out), limit_(limit) {}
  void write_character(char c) override {
    // Exactly `limit` bytes fit: with a limit of 3, "abc" is kept and a fourth byte throws.
    if (out_.size() >= limit_) throw Full{};
    out_.push_back(c);
  }
  void write_characters(const char* s, std::size_t length) override {
    // Written as a subtraction so that size plus length cannot overflow; size never exceeds the
    // limit, so the subtraction cannot wrap.
    if (length > limit_ - out_.size()) throw Full{};
    out_.append(s, length);
  }

 private:
  std::string& out_;
  std::size_t limit_;
};

}  // namespace

util::Result<std::string> stored_document_text(const util::SortedJson& value, std::size_t limit,
                                               std::string_view too_large) {
  std::string text;
  try {
    // The strict handler makes invalid UTF-8 in a string throw a JSON exception, which is answered
    // below with the parser's text.
    nlohmann::detail::serializer<util::SortedJson> writer(std::make_shared<LimitedText>(text, limit), ' ',
                                                          util::SortedJson::error_handler_t::strict);
    writer.dump(value, true, false, 2);  // as dump(2)
  } catch (const LimitedText::Full&) {
    return util::err(std::string(too_large));
  } catch (const util::SortedJson::exception& e) {
    return util::err(record::parse_error_text(e));
  }
  return text;
}

util::Result<util::Json> load_stored_document(const std::filesystem::path& file, std::string_view damaged_prefix) {
  std::error_code ec;
  (void)std::filesystem::status(file, ec);
  // Any metadata error counts as a missing file.
  if (ec) return util::Json(nullptr);

  std::ifstream in(file, std::ios::binary);
  if (!in) return util::err(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return util::err("input/output error");
  std::string text = std::move(buffer).str();
  if (!util::is_valid_utf8(text)) return util::err("stream did not contain valid UTF-8");
  auto parsed = record::parse_document(text);
  if (!parsed) return util::err(std::string(damaged_prefix) + parsed.error());
  return std::move(*parsed);
}

util::Result<std::filesystem::path> tool_folder(const std::filesystem::path& data_dir, std::string_view name) {
  std::filesystem::path folder = data_dir / name;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::err("failed to create " + folder.string() + ": " + ec.message());
  return folder;
}

}  // namespace commands
