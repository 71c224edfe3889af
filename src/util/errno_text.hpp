#pragma once

#include <string>

namespace util {

// The system's description of an errno value ("No such file or directory").
std::string errno_text(int error);

}  // namespace util
