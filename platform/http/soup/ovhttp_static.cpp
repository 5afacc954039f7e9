#include "platform/http/soup/ovhttp_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace {

bool plain_segment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.') return false;
  for (char c : segment) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, const char *>, 8> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

std::string static_file_path(std::string_view html_dir, std::string_view path) {
  if (html_dir.empty() || !path.starts_with(kPackageUrlPrefix)) return {};
  std::string_view rest = path.substr(kPackageUrlPrefix.size());
  if (rest.empty()) return {};
  std::string file(html_dir);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!plain_segment(segment)) return {};
    file += '/';
    file += segment;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) return {};  // a folder, not a file
  }
  return file;
}

const char *static_content_type(std::string_view file_name) {
  for (const auto &[ending, type] : kTypes) {
    if (file_name.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

bool read_static_file(const std::string &file, size_t max_size, std::string *contents) {
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= max_size;
  if (ok) {
    contents->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (ok && done < contents->size()) {
      const ssize_t n = read(fd, contents->data() + done, contents->size() - done);
      if (n <= 0) {
        ok = false;
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  close(fd);
  return ok;
}
