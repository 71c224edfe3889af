#pragma once
// Status texts of the account-server client: the code and the registered reason
// phrase from our own table. The server's own phrase is never used, since a peer
// may send any text (or none) there.

#include <string>

namespace http {

// "401 Unauthorized"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(long code);

}  // namespace http
