// The package's static files, served by the host as the camera's web server
// serves them: GET /local/brenmar/NAME answers the file NAME of the
// package's html folder when it exists; any other request goes to the
// endpoint as before, and so does any path that ends in "control.cgi".
#pragma once

#include <string>
#include <string_view>

constexpr std::string_view kPackageUrlPrefix = "/local/brenmar/";

// The file a decoded request path names inside the html folder ("assets/app.js"),
// or "" when the path is not under the prefix or names no plain file name:
// each segment of letters, digits, '-', '_' and '.', not starting with '.'.
// Whether the file exists is not checked here.
std::string static_file_name(std::string_view path);

// The Content-Type of a file by its name's ending; "application/octet-stream"
// for an ending it does not know.
const char *static_content_type(std::string_view file_name);

// How a file inside the folder is opened: openat2 resolving beneath the
// folder with no symbolic link, or (on kernels without openat2) one
// component at a time with O_NOFOLLOW. Both refuse a link anywhere in the name.
enum class OpenBeneath { openat2, walk };

// A descriptor (O_RDONLY) of name inside the folder dir_fd, or -1 with errno.
int open_beneath(int dir_fd, const std::string &name, OpenBeneath how);

// Reads the regular file name (from static_file_name) of at most max_size
// bytes inside html_dir, following no symbolic link below html_dir; false
// for anything else.
bool read_static_file(const std::string &html_dir, const std::string &name, size_t max_size,
                      std::string *contents);
