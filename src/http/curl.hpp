#pragma once
// The one libcurl layer of the system: process-wide set-up, owning handle types and
// request header lists here; transfers driven from the I/O reactor in http/lane. The
// account client (http/transport), the API tool's client and the updater's download all
// build on it; nothing else includes libcurl.

#include <curl/curl.h>

#include <memory>
#include <mutex>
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

}  // namespace http
