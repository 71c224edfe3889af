#pragma once
// A command argument read as a util::Secret (the account password): its text is copied
// into wiped storage and then wiped where it stood in the argument object, which is the
// call's own (the JSON text it came from is wiped by lib::parse_call_message's callers).
// Include before registering a handler that takes one.

#include "record/record.hpp"
#include "util/secret.hpp"

namespace record {

template <>
struct Value<util::Secret> {
  static util::Secret read(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    // The argument object is not const (the dispatcher owns it by value); it is only
    // passed down as const.
    auto& text = const_cast<std::string&>(v.get_ref<const std::string&>());
    util::Secret taken = util::secret_copy(text);
    util::wipe_string(text);
    return taken;
  }
};

}  // namespace record
