/*
 * Maps a request path to a relative file name, picks a content type from the name's ending, and
 * reads the file into memory without following links below the folder. The name must come from
 * static_file_name first, because open_walk relies on its segments holding no "." or "..".
 * read_static_file opens the folder anew on each call, so no state is kept between calls.
 */
#include "platform/http/soup/ovhttp_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
// Needs both the system call number and the header's flags; without either, open_beneath ignores
// its how argument and walks.
#define HAVE_OPENAT2 1
#endif

namespace {

// Refusing a leading '.' rules out "." and ".." as well as hidden files; an empty segment, as in
// "a//b", is refused too.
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

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; read_static_file then rejects it
// as not regular.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Each folder of the name opened with O_NOFOLLOW, the file last. The name's
// segments are plain (no "." or ".."), so every step stays beneath dir_fd.
int open_walk(int dir_fd, const std::string &name) {
  int at = dir_fd;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // For the last segment slash is npos, and substr cuts the oversized count at the end of the
    // name.
    const std::string segment = name.substr(start, slash - start);
    const bool last = slash == std::string::npos;
    const int fd = openat(at, segment.c_str(), last ? kFileFlags : O_RDONLY | O_DIRECTORY |
                                                                       O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    // Closes the folder of the previous step but not dir_fd, which stays the caller's; errno is
    // kept because close may change it.
    if (at != dir_fd) close(at);
    errno = saved;
    if (fd < 0 || last) return fd;
    at = fd;
    start = slash + 1;
  }
}

}  // namespace

std::string static_file_name(std::string_view path) {
  if (!path.starts_with(kPackageUrlPrefix)) return {};
  std::string_view rest = path.substr(kPackageUrlPrefix.size());
  if (rest.empty()) return {};
  std::string name;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!plain_segment(segment)) return {};
    if (!name.empty()) name += '/';
    name += segment;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // "assets/" leaves nothing after its slash and is refused, while "assets/app.js" passes whole.
    if (slash != std::string_view::npos && rest.empty()) return {};  // a folder, not a file
  }
  return name;
}

// The match is case-sensitive, and the order of kTypes does not matter: "a.json" does not end in
// ".js".
const char *static_content_type(std::string_view file_name) {
  for (const auto &[ending, type] : kTypes) {
    if (file_name.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

int open_beneath(int dir_fd, const std::string &name, OpenBeneath how) {
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
#ifdef HAVE_OPENAT2
  if (how == OpenBeneath::openat2) {
    open_how request{};
    request.flags = kFileFlags;
    request.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &request, sizeof request);
    // An old kernel, or a sandbox that forbids the call: the walk does the same.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  }
#else
  (void)how;
#endif
  return open_walk(dir_fd, name);
}

bool read_static_file(const std::string &html_dir, const std::string &name, size_t max_size,
                      std::string *contents) {
  const int dir_fd = open(html_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  const int fd = open_beneath(dir_fd, name, OpenBeneath::openat2);
  close(dir_fd);
  if (fd < 0) return false;
  struct stat info {};
  // The type and size are taken from the open descriptor, so they describe the very file that is
  // read, and the limit holds before memory is reserved.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= max_size;
  if (ok) {
    contents->resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (ok && done < contents->size()) {
      const ssize_t n = read(fd, contents->data() + done, contents->size() - done);
      // An end of file before the size fstat gave counts as failure; contents may then be partly
      // filled and is meaningful only on true.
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
