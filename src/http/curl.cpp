#include "http/curl.hpp"

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEasy new_easy() {
  global_init();
  return CurlEasy(curl_easy_init());
}

CurlMulti new_multi() {
  global_init();
  return CurlMulti(curl_multi_init());
}

bool HeaderList::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_.get(), line.c_str());
  if (!grown) return false;
  // The answer is the list's head: the one given, or a new one for an empty list.
  (void)list_.release();
  list_.reset(grown);
  return true;
}

std::string header_line(std::string_view name, std::string_view value) {
  if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string(name) + ";";
  return std::string(name) + ": " + std::string(value);
}

}  // namespace http
