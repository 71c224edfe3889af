#pragma once
// The errors of the local pane and of local selections, each with the code the
// interface maps and the Chinese text shown as the error's context.

#include <string_view>

#include "util/result.hpp"

namespace ssh::local {

enum class LocalError { Io, NotDirectory, InvalidName, NotRegular, BatchLimit, StaleCursor };

const char* code(LocalError e);
std::string_view text(LocalError e);

template <class T = void>
using LocalResult = util::Result<T, LocalError>;

}  // namespace ssh::local
