#pragma once
// Reading the text of a call to a command that carries a secret (the account password
// of unlock, signup, review_login). The JSON reader keeps
// copies of every string it reads in buffers it frees without wiping, so the secret's
// text is taken out before it reads (util::parse_bounded_sparing); the caller wipes the
// text it holds once it is read, and the password is wiped in the argument object as the
// command decodes it (record/secret_value.hpp). Any other call reads as
// util::parse_bounded reads it.

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace lib {

// The argument that a command carrying a secret holds it in.
inline constexpr std::string_view kSecretArgument = "password";
// Whether `command` takes the user's account password (unlock, signup, review_login).
// SSH and database passwords are kept by their own modules and not counted here.
bool carries_secret(std::string_view command);

// A whole call message (a bridge message or a batch line) that names its command in a
// top-level "cmd" member; its arguments sit inside it.
util::BoundedJson parse_call_message(std::string_view text, std::size_t max_depth);

// The argument object of a call to `command`, on its own.
util::BoundedJson parse_call_arguments(std::string_view command, std::string_view text, std::size_t max_depth);

// Overwrites a call's text with zeros where the call may have carried a secret: any text
// that names the secret argument. Cheap for the rest, which it leaves alone. Called once
// the call is handled, from the frame that read it: the stack beneath, where the reading
// and the handling left their buffers, is wiped too (util::wipe_stack_below).
void wipe_call_text(std::string& text);
// The same for a NUL-terminated text (null: nothing to do).
void wipe_call_text(char* text);

}  // namespace lib
