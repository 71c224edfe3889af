/*
 * Answers two questions for the capture engines: whether a resolved endpoint would connect back to
 * the proxy's own listener, and whether a failed accept is passing rather than fatal. Both depend
 * only on their arguments.
 */
#include "capture/admission.hpp"

#include <cerrno>

namespace capture {

namespace {

using boost::asio::ip::address;

// Loopback (127.0.0.0/8, ::1), the unspecified address (which the kernel connects to
// this machine), and their IPv4-mapped IPv6 forms.
bool local_alias(const address& a) {
  if (a.is_v6()) {
    const auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return local_alias(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
  }
  const auto v4 = a.to_v4();
  return v4.is_loopback() || v4.is_unspecified();
}

}  // namespace

bool reaches_own_listener(const boost::asio::ip::tcp::endpoint& candidate,
                          const boost::asio::ip::tcp::endpoint& own) {
  if (candidate.port() != own.port()) return false;
  // An exact match also catches a listener bound to an address that is not local.
  if (candidate.address() == own.address()) return true;
  return local_alias(own.address()) && local_alias(candidate.address());
}

bool accept_failure_passes(const boost::system::error_code& ec) {
  // Only errno values from the system category are compared; an error from any other category
  // never passes.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace capture
