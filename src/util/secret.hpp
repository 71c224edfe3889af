#pragma once
// Secrets in memory beyond SSH: the account password and the login proof are held in
// the one wiped type, util::Secret (move only, wiped when released, wipes the
// text it takes over), and these helpers keep the texts around them from leaving copies.
//
// Text built in pieces (a request body around a proof) goes into a std::string whose
// room is reserved beforehand, so no growth leaves a copy behind in freed memory, and is
// then handed to a Secret, which wipes it.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/secret_text.hpp"
#include "util/json.hpp"

namespace util {

// A Secret holding a copy of `text`; the caller wipes the source when it owns it.
Secret secret_copy(std::string_view text);

// Appends `piece` to `text`; when that needs a larger buffer, the old one is wiped
// before it is freed, so a text built piece by piece leaves no partial copies behind.
void append_wiping(std::string& text, std::string_view piece);

// Overwrites every string value of `value` with zeros, at any depth, and leaves `value`
// null. Member names stay as they were until freed: they name, they hold no secret.
void wipe_json(Json& value);

// Appends `text` to `out` as a JSON string literal, quotes included, written as
// util::dump_compact writes it (`text` must be valid UTF-8, as every parsed string is).
// Within room reserved beforehand: json_string_size(text) bytes.
void append_json_string(std::string& out, std::string_view text);
std::size_t json_string_size(std::string_view text);

}  // namespace util
