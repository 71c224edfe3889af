#pragma once
// The one libcurl layer of the system: process-wide set-up, owning handle types,
// request header lists, and transfers that another thread can cancel. The account
// client (http/transport), the API tool's client and the updater's download all build
// on it; nothing else includes libcurl.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/c_handle.hpp"

namespace http {

using CurlEasy = std::unique_ptr<CURL, util::CFree<&curl_easy_cleanup>>;
using CurlMulti = std::unique_ptr<CURLM, util::CFree<&curl_multi_cleanup>>;

// Set up libcurl for the process (once, on the first call of either), then make a
// handle; null when libcurl cannot. Thread-safe.
CurlEasy new_easy();
CurlMulti new_multi();

// A request's own header lines, in sending order, as libcurl takes them
// (CURLOPT_HTTPHEADER). The list must outlive the transfer that uses it.
class HeaderList {
 public:
  // Appends one line as given. False, and the list unchanged, when libcurl cannot
  // allocate.
  bool append(const std::string& line);
  // "Name:" removes a header that libcurl would otherwise add by itself.
  bool suppress(std::string_view name) { return append(std::string(name) + ":"); }

  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, util::CFree<&curl_slist_free_all>> list_;
};

// The line that sends header `name` with `value`. libcurl reads "Name:" with nothing
// after the colon as "remove this header", so an empty (or blank) value is spelled
// "Name;", its form for a header with an empty value.
std::string header_line(std::string_view name, std::string_view value);

// Ends one transfer early from any thread: before, during or after `perform`.
// Thread-safe.
class Cancel {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend struct MultiTransfer;
  // Guarded by mu_. The multi handle running the transfer, woken on cancel.
  mutable std::mutex mu_;
  bool cancelled_ = false;
  CURLM* multi_ = nullptr;
};

struct TransferEnd {
  bool cancelled = false;
  std::optional<std::string> multi_error;  // the multi interface itself failed
  std::optional<CURLcode> result;          // nullopt: no result was reported
  long os_errno = 0;                       // CURLINFO_OS_ERRNO, read before the handle left `multi`
};

// Runs `easy` on `multi` (whose connection cache it may reuse) until the transfer ends
// or `cancel` fires; a cancel wakes the wait at once. `easy` is detached from `multi`
// on return. Blocking: run it on the blocking pool.
TransferEnd perform(CURLM* multi, CURL* easy, Cancel& cancel);

}  // namespace http
