/*
 * Maps an errno value to the message text of std::generic_category.
 */
#include "util/errno_text.hpp"

#include <system_error>

namespace util {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace util
