#pragma once
// SSH passwords and passphrases are held in the application's one wiped text type.

#include "util/secret_text.hpp"

namespace ssh::credentials {

using util::Secret;
using util::wipe_string;

}  // namespace ssh::credentials
