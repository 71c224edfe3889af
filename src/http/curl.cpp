#include "http/curl.hpp"

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace http {
namespace {

// libcurl copies a small request body into the buffer it sends the request head from,
// and keeps uploads in buffers of its own; a login body holds the login proof. Every
// block libcurl frees is overwritten first, so no request it sent lingers in freed
// memory. Same allocator underneath: blocks from before (a header list) free the same way.
void wiping_free(void* block) {
  if (block == nullptr) return;
  sodium_memzero(block, malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(size, malloc_usable_size(block)));
  wiping_free(block);
  return moved;
}

char* plain_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* plain_malloc(std::size_t size) { return std::malloc(size); }
void* plain_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc, plain_strdup, plain_calloc);
  });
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
