#include "util/json.hpp"

#include <utility>
#include <vector>

namespace util {

BoundedJson parse_bounded(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  // The callback sees every array and object before it is built, with the number of
  // containers around it; refusing one makes the reader skip it without building it.
  auto keep = [&out, max_depth](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  out.value = Json::parse(text, keep);
  return out;
}

bool deeper_than(const Json& value, std::size_t max_depth) {
  std::vector<std::pair<const Json*, std::size_t>> pending;  // containers to look into, with their level
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [container, level] = pending.back();
    pending.pop_back();
    if (level > max_depth) return true;
    for (const auto& item : *container) {
      if (item.is_structured()) pending.emplace_back(&item, level + 1);
    }
  }
  return false;
}

SortedJson sorted(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      SortedJson out = SortedJson::object();
      for (const auto& [key, item] : value.items()) out[key] = sorted(item);
      return out;
    }
    case Json::value_t::array: {
      SortedJson out = SortedJson::array();
      for (const auto& item : value) out.push_back(sorted(item));
      return out;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::binary:
      return SortedJson::binary(value.get_binary());
    default:
      return nullptr;
  }
}

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

}  // namespace util
