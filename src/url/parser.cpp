// The basic URL parser: a state machine over the bytes of the input, one state per
// part of the URL. Bytes at or above 0x80 are always percent-encoded where they
// are copied, so walking UTF-8 bytes equals walking code points.

#include <algorithm>

#include "url/percent.hpp"
#include "url/url.hpp"

namespace url {
namespace {

// One state per part of the URL. Several states hand the current byte to the next state by
// decrementing pointer_ before run's loop increments it again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// at() returns this past the end of the input; every state is stepped once with it so it can
// finish its part.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Matches "C:" or "C|"; only the ":" form counts as normalized.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

// A drive letter counts only when it is followed by the end or by "/", "\", "?" or "#", so "C:x"
// is not one.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Percent-encoded dots count case-insensitively, so "%2E" acts as "." and ".%2e" as "..".
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") || equals_ignore_case(s, "%2e%2e");
}

// Bytes up to 0x20 (C0 controls and space) are trimmed from both ends. Tab, newline and carriage
// return are also removed from the middle.
std::string preprocess(std::string_view input) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

class Parser {
 public:
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  util::Result<Url> run();

 private:
  // Negative or past-end positions read as kEof; pointer_ is -1 right after the scheme state
  // restarts.
  int at(long i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(pointer_ + 1);
    return next <= input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  // The input from the current byte on, used for the drive-letter lookahead.
  std::string_view from_pointer() const {
    auto here = static_cast<std::size_t>(pointer_);
    return here <= input_.size() ? std::string_view(input_).substr(here) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
  bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

  // A file path holding only a normalized drive letter is never shortened, so ".." cannot climb
  // above "C:".
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  // Userinfo, host and port are copied from the base together for references that carry no
  // authority.
  void copy_base_host() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  util::Status step(int c);
  util::Status authority_step(int c);
  util::Status host_step(int c);
  util::Status port_step(int c);
  util::Status file_host_step(int c);
  void path_step(int c);

  std::string input_;
  const Url* base_;
  Url url_;
  // Each parse starts in the scheme-start state.
  State state_ = State::kSchemeStart;
  // pointer_ is signed so it can hold -1 when parsing restarts from the first byte.
  long pointer_ = 0;
  // Collects the bytes of the part being parsed: scheme, authority, host, port, path segment or
  // raw query.
  std::string buffer_;
  // Set by the first "@" of the authority; any later "@" makes the earlier one part of the
  // userinfo.
  bool at_sign_seen_ = false;
  // A ":" between "[" and "]" belongs to an IPv6 host, not to a port.
  bool inside_brackets_ = false;
  // Set by the first ":" of the userinfo; every byte after it goes to the password.
  bool password_token_seen_ = false;
};

util::Result<Url> Parser::run() {
  // The loop steps once with kEof at pointer_ == size and then stops. A state that moves pointer_
  // back keeps the loop going, and the kEof byte is fed again.
  for (;; ++pointer_) {
    int c = at(pointer_);
    if (auto s = step(c); !s) return util::err(std::move(s).error());
    if (pointer_ >= static_cast<long>(input_.size())) break;
  }
  return std::move(url_);
}

util::Status Parser::step(int c) {
  switch (state_) {
    case State::kSchemeStart:
      if (is_alpha(c)) {
        buffer_.push_back(lower(c));
        state_ = State::kScheme;
      } else {
        state_ = State::kNoScheme;
        // Decrementing makes the loop feed this same byte to kNoScheme.
        --pointer_;
      }
      return {};

    case State::kScheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(lower(c));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::kFile;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (at(pointer_ + 1) == '/') {
          state_ = State::kPathOrAuthority;
          ++pointer_;
        } else {
          url_.opaque_path_ = true;
          url_.path_.assign(1, std::string());
          state_ = State::kOpaquePath;
        }
      } else {
        buffer_.clear();
        state_ = State::kNoScheme;
        // Not a scheme after all, so -1 makes the loop restart at byte 0 in the no-scheme state;
        // "ab/c" takes this path when "/" is reached.
        pointer_ = -1;
      }
      return {};

    case State::kNoScheme:
      // Without a base, or with an opaque-path base, only a fragment-only reference such as "#x"
      // can be resolved.
      if (!base_ || (base_->opaque_path_ && c != '#')) return util::err("missing-scheme-non-relative-URL");
      if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        url_.path_ = base_->path_;
        url_.opaque_path_ = true;
        url_.query_ = base_->query_;
        url_.fragment_.emplace();
        state_ = State::kFragment;
      } else {
        state_ = base_->scheme_ == "file" ? State::kFile : State::kRelative;
        --pointer_;
      }
      return {};

    case State::kSpecialRelativeOrAuthority:
      if (c == '/' && at(pointer_ + 1) == '/') {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::kRelative;
        --pointer_;
      }
      return {};

    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return {};

    case State::kRelative:
      url_.scheme_ = base_->scheme_;
      if (is_slash(c)) {
        state_ = State::kRelativeSlash;
        return {};
      }
      copy_base_host();
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (c == '?') {
        url_.query_.emplace();
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state_ = State::kFragment;
      } else if (c != kEof) {
        url_.query_.reset();
        shorten_path();
        state_ = State::kPath;
        --pointer_;
      }
      return {};

    case State::kRelativeSlash:
      if (is_slash(c)) {
        state_ = special() ? State::kSpecialAuthorityIgnoreSlashes : State::kAuthority;
      } else {
        copy_base_host();
        state_ = State::kPath;
        --pointer_;
      }
      return {};

    case State::kSpecialAuthoritySlashes:
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      // Both slashes are consumed when present; otherwise the byte is fed again and
      // kSpecialAuthorityIgnoreSlashes tolerates missing or extra slashes.
      if (c == '/' && at(pointer_ + 1) == '/') {
        ++pointer_;
      } else {
        --pointer_;
      }
      return {};

    case State::kSpecialAuthorityIgnoreSlashes:
      // Any run of "/" or "\" is skipped before the authority begins.
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --pointer_;
      }
      return {};

    case State::kAuthority:
      return authority_step(c);
    case State::kHost:
      return host_step(c);
    case State::kPort:
      return port_step(c);

    case State::kFile:
      url_.scheme_ = "file";
      url_.host_ = Host{};
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          url_.query_.emplace();
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::kFragment;
        } else if (c != kEof) {
          url_.query_.reset();
          // A relative file reference that starts with a drive letter replaces the base path
          // instead of being resolved against it.
          if (!starts_with_windows_drive_letter(from_pointer())) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::kPath;
          --pointer_;
        }
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return {};

    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          // "/x" relative to a file base on drive "C:" keeps that drive as its first segment.
          if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
              is_normalized_windows_drive_letter(base_->path_[0]))
            url_.path_.push_back(base_->path_[0]);
        }
        state_ = State::kPath;
        --pointer_;
      }
      return {};

    case State::kFileHost:
      return file_host_step(c);

    case State::kPathStart:
      if (special()) {
        state_ = State::kPath;
        // Special schemes accept "\" as a slash; a leading slash is consumed and not stored as
        // part of a segment.
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        url_.query_.emplace();
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state_ = State::kFragment;
      } else if (c != kEof) {
        state_ = State::kPath;
        if (c != '/') --pointer_;
      }
      return {};

    case State::kPath:
      path_step(c);
      return {};

    case State::kOpaquePath:
      if (c == '?') {
        url_.query_.emplace();
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment_.emplace();
        state_ = State::kFragment;
      } else if (c != kEof) {
        char ch = static_cast<char>(c);
        // Opaque paths are copied byte by byte, escaping only the C0-control set.
        percent_encode_to(url_.path_[0], std::string_view(&ch, 1), EncodeSet::kC0Control);
      }
      return {};

    case State::kQuery:
      if (c == '#' || c == kEof) {
        // The query is buffered raw and encoded in one go when it ends; special schemes use their
        // own encode set.
        percent_encode_to(*url_.query_, buffer_, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        buffer_.clear();
        if (c == '#') {
          url_.fragment_.emplace();
          state_ = State::kFragment;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return {};

    case State::kFragment:
      if (c != kEof) {
        char ch = static_cast<char>(c);
        percent_encode_to(*url_.fragment_, std::string_view(&ch, 1), EncodeSet::kFragment);
      }
      return {};
  }
  return {};
}

util::Status Parser::authority_step(int c) {
  if (c == '@') {
    // For "a@b@host", the buffer holds "b" at the second "@", and "%40" is prepended to stand for
    // the earlier "@", which was part of the userinfo.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char ch : buffer_) {
      // Only the first ":" separates username from password; later ones are encoded into the
      // password.
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent_encode_to(password_token_seen_ ? url_.password_ : url_.username_, std::string_view(&ch, 1),
                        EncodeSet::kUserinfo);
    }
    buffer_.clear();
  } else if (ends_authority(c)) {
    // An "@" followed by nothing, as in "user@", leaves no host.
    if (at_sign_seen_ && buffer_.empty()) return util::err("host-missing");
    // The pointer is moved back to the first buffered byte after the last "@", so the host state
    // rereads it. Userinfo was already consumed at each "@", so only host and port text remain.
    pointer_ -= static_cast<long>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::kHost;
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

util::Status Parser::host_step(int c) {
  // Outside brackets a ":" ends the host, so "[::1]:80" splits only after "]".
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return util::err("host-missing");
    auto host = parse_host(buffer_, !special());
    if (!host) return util::err(std::move(host).error());
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::kPort;
  } else if (ends_authority(c)) {
    // The delimiter is fed again to the path-start state.
    --pointer_;
    if (special() && buffer_.empty()) return util::err("host-missing");
    auto host = parse_host(buffer_, !special());
    if (!host) return util::err(std::move(host).error());
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::kPathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

util::Status Parser::port_step(int c) {
  if (is_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
  } else if (ends_authority(c)) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char d : buffer_) {
        // The check after each digit bounds the value: "65536" fails, and "00080" is read as 80.
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        if (port > 65535) return util::err("port-out-of-range");
      }
      // A port equal to the scheme's default is stored as no port; an empty port, as in "h:",
      // leaves it unset too.
      if (default_port(url_.scheme_) == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --pointer_;
  } else {
    // Any other byte in the port, such as a letter, fails the parse.
    return util::err("port-invalid");
  }
  return {};
}

util::Status Parser::file_host_step(int c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/x": the drive letter stays in the buffer and becomes the first
      // path segment.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      url_.host_ = Host{};
      state_ = State::kPathStart;
    } else {
      auto host = parse_host(buffer_, !special());
      if (!host) return util::err(std::move(host).error());
      // For file URLs "localhost" is stored as the empty host.
      if (host->text == "localhost") *host = Host{};
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::kPathStart;
    }
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return {};
}

void Parser::path_step(int c) {
  if (c == kEof || is_slash(c) || c == '?' || c == '#') {
    const bool slash = is_slash(c);
    // ".." drops the last segment. At the end of the path an empty segment is added, so "a/b/.."
    // keeps a trailing slash; "." behaves the same.
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot(buffer_)) {
      if (!slash) url_.path_.emplace_back();
    } else {
      // The first segment of a file path written "C|" is normalised to "C:".
      if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      url_.path_.push_back(std::move(buffer_));
    }
    buffer_.clear();
    if (c == '?') {
      url_.query_.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment_.emplace();
      state_ = State::kFragment;
    }
  } else {
    char ch = static_cast<char>(c);
    // Path bytes are encoded as they arrive, so the dot checks above see the encoded form; that is
    // why "%2e" spellings are matched.
    percent_encode_to(buffer_, std::string_view(&ch, 1), EncodeSet::kPath);
  }
}

// Input is preprocessed once before the state machine runs; base may be null for absolute-only
// parsing.
util::Result<Url> Url::parse(std::string_view input, const Url* base) { return Parser(preprocess(input), base).run(); }

}  // namespace url
