#pragma once
// Status texts of the account-server client: the code and the registered reason
// phrase from our own table. The server's own phrase is never used, since a peer
// may send any text (or none) there.

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The registered reason phrase of a status code (the one table of the system, also
// used by the API client), or nullopt.
std::optional<std::string_view> reason_phrase(long code);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

}  // namespace http
