#include "ssh/transfer/task_record.hpp"

#include <charconv>

#include "util/time.hpp"

namespace ssh::transfer {

std::string PathText::str() const {
  std::string out;
  out.reserve(size());
  append_to(out);
  return out;
}

void PathText::append_to(std::string& out) const {
  if (folder_) out += *folder_;
  out += name_;
}

PathText PathTexts::make(std::string_view text) {
  PathText out;
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    out.name_ = std::string(text);
    return out;
  }
  const std::string_view folder = text.substr(0, slash + 1);
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    it = folders_.emplace(std::string(folder), std::make_shared<const std::string>(folder)).first;
  }
  out.folder_ = it->second;
  out.name_ = std::string(text.substr(slash + 1));
  return out;
}

TaskSnapshot TaskRecord::snapshot() const {
  TaskSnapshot s;
  s.id = id;
  s.session_id = batch->session_id;
  s.direction = direction;
  s.source = source.str();
  s.target = target.str();
  s.status = status;
  s.total_bytes = total_bytes;
  s.transferred_bytes = transferred_bytes;
  if (error) {
    s.error = error->text();
    s.error_code = error->code();
  }
  s.created_at = util::rfc3339(created);
  s.is_directory = is_directory;
  s.batch_id = batch->id;
  return s;
}

bool snapshot_order(const TaskRecord& a, const TaskRecord& b) {
  // The texts of two moments compare as the moments do: the same length up to the
  // seconds, and a shorter fraction ends in "+", which sorts before every digit.
  if (a.created != b.created) return a.created < b.created;
  return a.id < b.id;
}

namespace {

void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A text made only of ASCII letters, digits and punctuation other than '"' and '\'.
void append_plain(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

SnapshotWriter::SnapshotWriter(std::string& out)
    : out_(out),
      scratch_(std::string()),
      escaper_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', util::Json::error_handler_t::replace) {}

void SnapshotWriter::text(std::string_view value) {
  scratch_.get_ref<std::string&>().assign(value);
  escaper_.dump(scratch_, false, false, 0);
}

void SnapshotWriter::path(const PathText& value) {
  auto& text = scratch_.get_ref<std::string&>();
  text.clear();
  value.append_to(text);
  escaper_.dump(scratch_, false, false, 0);
}

void SnapshotWriter::write(const TaskRecord& r) {
  out_ += R"({"id":)";
  append_plain(out_, r.id.to_string());
  out_ += R"(,"session_id":)";
  append_plain(out_, r.batch->session_id.to_string());
  out_ += R"(,"direction":)";
  append_plain(out_, to_string(r.direction));
  out_ += R"(,"source":)";
  path(r.source);
  out_ += R"(,"target":)";
  path(r.target);
  out_ += R"(,"status":)";
  append_plain(out_, to_string(r.status));
  out_ += R"(,"total_bytes":)";
  append_number(out_, r.total_bytes);
  out_ += R"(,"transferred_bytes":)";
  append_number(out_, r.transferred_bytes);
  if (r.error) {
    out_ += R"(,"error":)";
    text(r.error->text());
    out_ += R"(,"error_code":)";
    append_plain(out_, r.error->code());
  } else {
    out_ += R"(,"error":null,"error_code":null)";
  }
  out_ += R"(,"created_at":)";
  append_plain(out_, util::rfc3339(r.created));
  out_ += R"(,"is_directory":)";
  out_ += r.is_directory ? "true" : "false";
  out_ += R"(,"batch_id":)";
  append_plain(out_, r.batch->id.to_string());
  out_ += '}';
}

std::size_t snapshot_json_size(const TaskRecord& r) {
  // The keys, three UUIDs, the time, the numbers and the short words come to at most
  // 401 bytes; an error's text and code to at most 130 more besides its path.
  return 410 + r.source.size() + r.target.size() + (r.error ? 130 + r.error->path.size() : 0);
}

}  // namespace ssh::transfer
