#include "util/json.hpp"

namespace util {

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
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::binary: return SortedJson::binary(value.get_binary());
    default: return nullptr;
  }
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

}  // namespace util
