#pragma once
// Time limits of a session's start that the profile does not set. (The profile's
// connect time limit covers the connection and the first key exchange.)

#include <chrono>

namespace ssh::session {

// For the server's answer to the one authentication request. A password check with
// its failure delay or a key signature takes seconds at most; a server that stays
// silent this long fails the session with "connect_timeout".
inline constexpr std::chrono::milliseconds kAuthenticationTimeout{30000};

}  // namespace ssh::session
