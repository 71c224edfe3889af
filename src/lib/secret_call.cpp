/*
 * Reads the text of a call so that the account password of unlock, signup or review_login never
 * reaches the JSON reader's unwiped buffers: such text goes through the sparing parser, which
 * lifts the password out first, and any other text parses normally. After the call is handled,
 * wipe_call_text zeroes the caller's text and the stack below it, but only when that text names
 * the quoted argument.
 */
#include "lib/secret_call.hpp"

#include <sodium.h>

#include <cstring>
#include <string>

#include "util/json_builder.hpp"
#include "util/json_member.hpp"
#include "util/secret.hpp"

namespace lib {

bool carries_secret(std::string_view command) {
  return command == "unlock" || command == "signup" || command == "review_login";
}

namespace {

// The secret argument's name as it stands in the text, quoted: a text without it needs no
// more care (the interface never escapes a plain name).
bool names_secret(std::string_view text) {
  // The name is searched with its quotes, so a value that merely contains the word password does
  // not trigger the costlier path.
  const std::string quoted = "\"" + std::string(kSecretArgument) + "\"";
  return text.find(quoted) != std::string_view::npos;
}

}  // namespace

util::BoundedJson parse_call_message(std::string_view text, std::size_t max_depth) {
  if (names_secret(text)) {
    // The cmd member is looked up only for texts that name the argument, so most messages cost one
    // substring search.
    auto cmd = util::lenient_member(text, "cmd");
    if (cmd && cmd->is_string() && carries_secret(cmd->get_ref<const std::string&>())) {
      return util::parse_bounded_sparing(text, max_depth, kSecretArgument);
    }
  }
  return util::parse_bounded(text, max_depth);
}

util::BoundedJson parse_call_arguments(std::string_view command, std::string_view text, std::size_t max_depth) {
  if (carries_secret(command)) return util::parse_bounded_sparing(text, max_depth, kSecretArgument);
  return util::parse_bounded(text, max_depth);
}

void wipe_call_text(std::string& text) {
  if (!names_secret(text)) return;
  util::wipe_string(text);
  util::wipe_stack_below();
}

void wipe_call_text(char* text) {
  if (text == nullptr) return;
  const std::size_t size = std::strlen(text);
  if (!names_secret(std::string_view(text, size))) return;
  sodium_memzero(text, size);
  util::wipe_stack_below();
}

}  // namespace lib
