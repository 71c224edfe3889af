#pragma once
// Local POSIX paths to and from "file" URLs.

#include <filesystem>

#include "url/url.hpp"
#include "util/result.hpp"

namespace url {

// The local path a file URL names: its path segments percent-decoded and joined
// with "/". Fails unless the scheme is "file", the host is absent, empty or
// "localhost", and the path is a list. A segment that decodes to "/" or a NUL byte
// is refused, since it could not be one file name and would change which file the
// path names.
util::Result<std::filesystem::path> file_url_to_path(const Url& url);

// "file:///..." for an absolute path; fails for a relative one. Each component is
// percent-encoded (also "%" and "\"), "." and empty components are skipped, a
// trailing "/" is kept, and ".." components are kept as they are, so the URL names
// the same file the path does even across symbolic links.
util::Result<Url> path_to_file_url(const std::filesystem::path& path);

}  // namespace url
