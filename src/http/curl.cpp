#include "http/curl.hpp"

namespace http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Publishes the multi handle to `Cancel` for the length of one transfer.
struct MultiTransfer {
  MultiTransfer(Cancel& cancel, CURLM* multi) : cancel_(cancel) {
    std::lock_guard lock(cancel_.mu_);
    cancel_.multi_ = multi;
  }
  ~MultiTransfer() {
    std::lock_guard lock(cancel_.mu_);
    cancel_.multi_ = nullptr;
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

 private:
  Cancel& cancel_;
};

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

void Cancel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (multi_) curl_multi_wakeup(multi_);
}

bool Cancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

TransferEnd perform(CURLM* multi, CURL* easy, Cancel& cancel) {
  TransferEnd end;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    end.multi_error = "failed to start the transfer";
    return end;
  }
  {
    MultiTransfer running(cancel, multi);
    for (;;) {
      int active = 0;
      CURLMcode mc = curl_multi_perform(multi, &active);
      if (mc == CURLM_OK && active > 0 && !cancel.cancelled()) {
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      if (mc != CURLM_OK) {
        end.multi_error = curl_multi_strerror(mc);
        break;
      }
      if (cancel.cancelled()) {
        end.cancelled = true;
        break;
      }
      if (active == 0) break;
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) end.result = msg->data.result;
  }
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &end.os_errno);
  curl_multi_remove_handle(multi, easy);
  return end;
}

}  // namespace http
