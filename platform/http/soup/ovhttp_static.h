// The package's static files, served by the host as the camera's web server
// serves them: GET /local/brenmar/NAME answers the file NAME of the
// package's html folder when it exists; any other request goes to the
// endpoint as before.
#pragma once

#include <string>
#include <string_view>

constexpr std::string_view kPackageUrlPrefix = "/local/brenmar/";

// The file a decoded request path names under html_dir, or "" when the path
// is not under the prefix or names no plain file name: each segment of
// letters, digits, '-', '_' and '.', not starting with '.'. Whether the file
// exists is not checked here.
std::string static_file_path(std::string_view html_dir, std::string_view path);

// The Content-Type of a file by its name's ending; "application/octet-stream"
// for an ending it does not know.
const char *static_content_type(std::string_view file_name);

// Reads a regular file of at most max_size bytes, not through a symbolic
// link; false for anything else.
bool read_static_file(const std::string &file, size_t max_size, std::string *contents);
