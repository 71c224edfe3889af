#include "util/json.hpp"

#include <exception>
#include <limits>

#include <utility>
#include <vector>

#include "util/json_builder.hpp"

namespace util {

BoundedJson parse_bounded(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  JsonBuilder builder(out.value, {max_depth, DuplicateKeys::kKeepLast, TooDeep::kLeaveOut});
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.stop() == JsonBuilder::Stop::kSyntax) std::rethrow_exception(builder.syntax_error());
  out.too_deep = builder.left_out();
  return out;
}

Json parse_own_text(std::string_view text) {
  Json value;
  JsonBuilder builder(value, {std::numeric_limits<std::size_t>::max(), DuplicateKeys::kKeepLast, TooDeep::kRefuse});
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (builder.stop() == JsonBuilder::Stop::kSyntax) std::rethrow_exception(builder.syntax_error());
  return value;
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
