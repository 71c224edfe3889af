#include "util/json_builder.hpp"

#include <unordered_map>
#include <utility>

namespace util {
namespace {

// Below this many members a scan is cheaper than a hash index, and most objects are small.
constexpr std::size_t kIndexFrom = 16;

using Members = Json::object_t::Container;  // ordered_map is a vector of pairs underneath

Members& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

}  // namespace

struct JsonBuilder::Frame {
  Json* container;
  // In an object: the key the next value belongs to, and, when that key is already a
  // member (DuplicateKeys::kKeepLast), the member's place.
  std::string pending_key;
  std::optional<std::size_t> pending_member;
  // Key -> place among the members; built once the object reaches kIndexFrom members.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;

  std::optional<std::size_t> find(const std::string& key) {
    Members& members = members_of(*container);
    if (!index && members.size() >= kIndexFrom) {
      index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      index->reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) index->emplace(members[i].first, i);
    }
    if (index) {
      auto it = index->find(key);
      if (it == index->end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key) return i;
    }
    return std::nullopt;
  }
};

JsonBuilder::JsonBuilder(Json& root, JsonBuildRules rules) : root_(root), rules_(rules) {}

JsonBuilder::~JsonBuilder() = default;

Json* JsonBuilder::place(Json&& value) {
  if (frames_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Frame& top = frames_.back();
  if (top.container->is_array()) {
    auto& items = top.container->get_ref<Json::array_t&>();
    items.push_back(std::move(value));
    return &items.back();
  }
  Members& members = members_of(*top.container);
  if (top.pending_member) {
    Json& member = members[*top.pending_member].second;
    member = std::move(value);
    return &member;
  }
  members.emplace_back(std::move(top.pending_key), std::move(value));
  if (top.index) top.index->emplace(members.back().first, members.size() - 1);
  return &members.back().second;
}

bool JsonBuilder::open(Json::value_t type) {
  if (skipping_ > 0) {
    ++skipping_;
    return true;
  }
  if (frames_.size() + 1 > rules_.max_depth) {
    if (rules_.too_deep == TooDeep::kRefuse) {
      stop_ = Stop::kTooDeep;
      return false;
    }
    left_out_ = true;
    skipping_ = 1;
    return true;
  }
  // The new container is a member of the one on top, which cannot grow (and so move its
  // members) until this one is closed: the pointer stays good while the frame is open.
  Json* container = place(Json(type));
  frames_.push_back(Frame{container, {}, std::nullopt, nullptr});
  return true;
}

bool JsonBuilder::close() {
  if (skipping_ > 0) {
    --skipping_;
    return true;
  }
  frames_.pop_back();
  return true;
}

void JsonBuilder::spare(std::string_view key, std::vector<std::optional<Secret>>& values) {
  spared_key_ = key;
  spared_ = &values;
  next_spared_ = 0;
}

bool JsonBuilder::null() {
  spared_value_next_ = false;
  if (skipping_ == 0) place(Json(nullptr));
  return true;
}

bool JsonBuilder::boolean(bool b) {
  spared_value_next_ = false;
  if (skipping_ == 0) place(Json(b));
  return true;
}

bool JsonBuilder::number_integer(Json::number_integer_t n) {
  spared_value_next_ = false;
  if (skipping_ == 0) place(Json(n));
  return true;
}

bool JsonBuilder::number_unsigned(Json::number_unsigned_t n) {
  spared_value_next_ = false;
  if (skipping_ == 0) place(Json(n));
  return true;
}

bool JsonBuilder::number_float(Json::number_float_t n, const std::string&) {
  spared_value_next_ = false;
  if (skipping_ == 0) place(Json(n));
  return true;
}

bool JsonBuilder::string(std::string& s) {
  // A spared value is taken in turn even inside a part left out, so the rest stay in step.
  std::optional<Secret> spared;
  if (std::exchange(spared_value_next_, false) && next_spared_ < spared_->size()) {
    spared = std::move((*spared_)[next_spared_++]);
  }
  if (skipping_ > 0) return true;
  if (spared) {
    // Written into the value's own string: no temporary (whose short-text buffer would
    // stay on the stack) and no growth leaves a copy behind.
    Json value(Json::value_t::string);
    value.get_ref<std::string&>().assign(spared->view());
    place(std::move(value));
  } else {
    place(Json(std::move(s)));
  }
  return true;
}

bool JsonBuilder::binary(Json::binary_t& b) {
  spared_value_next_ = false;
  if (skipping_ == 0) place(Json::binary(std::move(b)));
  return true;
}

bool JsonBuilder::start_object(std::size_t) {
  spared_value_next_ = false;
  return open(Json::value_t::object);
}

bool JsonBuilder::end_object() { return close(); }

bool JsonBuilder::start_array(std::size_t) {
  spared_value_next_ = false;
  return open(Json::value_t::array);
}

bool JsonBuilder::end_array() { return close(); }

bool JsonBuilder::key(std::string& k) {
  spared_value_next_ = spared_ != nullptr && k == spared_key_;
  if (skipping_ > 0) return true;
  Frame& top = frames_.back();
  top.pending_member = top.find(k);
  if (top.pending_member && rules_.duplicates == DuplicateKeys::kRefuse) {
    stop_ = Stop::kDuplicate;
    duplicate_key_ = std::move(k);
    return false;
  }
  top.pending_key = std::move(k);
  return true;
}

}  // namespace util
