/*
 * Keeps the list of recordings that may be downloaded and answers a request with one of them.
 * RecordingList maps a base name to the full path noted by add; a path found there is what
 * serve_recording opens, checks and maps into memory, so the file is not read into a buffer first.
 * Refusals go out as short plain text and count as 0 bytes.
 */
#include "tools/recv/web/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/json.h"

void RecordingList::add(const std::vector<std::string> &paths) {
  for (const std::string &path : paths) {
    if (path.empty()) continue;
    g_autofree char *name = g_path_get_basename(path.c_str());
    // The first path with a given base name wins: after "/a/x.csv", "/b/x.csv" is not added.
    if (find(name) == nullptr) entries_.push_back({name, path});
  }
}

// The pointer leads into entries_, so it holds only until the next add, which may move the
// entries.
const std::string *RecordingList::find(const std::string &name) const {
  for (const Entry &entry : entries_) {
    if (entry.name == name) return &entry.path;
  }
  return nullptr;
}

std::string RecordingList::names_json() const {
  JsonWriter json;
  json.begin_array();
  for (const Entry &entry : entries_) json.string(entry.name);
  return json.end_array().take();
}

namespace {

void refuse(SoupServerMessage *msg, unsigned status, const char *text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text,
                                   strlen(text));
}

}  // namespace

guint64 serve_recording(SoupServerMessage *msg, const std::string &name,
                        const std::string &path) {
  // The file was made by this receiver; a link put in its place is not followed.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  // The check is made on the open descriptor, so it covers the very file that is mapped below,
  // even if the path is replaced meanwhile.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) close(fd);
    refuse(msg, SOUP_STATUS_NOT_FOUND, "That recording is gone from the folder\n");
    return 0;
  }
  g_autoptr(GBytes) bytes = nullptr;
  // mmap takes no zero length, so an empty file is answered with empty bytes.
  if (info.st_size == 0) {
    bytes = g_bytes_new(nullptr, 0);
  } else {
    g_autoptr(GError) error = nullptr;
    GMappedFile *mapped = g_mapped_file_new_from_fd(fd, FALSE, &error);
    if (mapped == nullptr) {
      close(fd);
      refuse(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "The recording cannot be read\n");
      return 0;
    }
    bytes = g_mapped_file_get_bytes(mapped);
    // The bytes hold their own reference to the mapping.
    g_mapped_file_unref(mapped);
  }
  // A mapping outlives its descriptor.
  close(fd);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  g_autofree char *disposition = g_strdup_printf("attachment; filename=\"%s\"", name.c_str());
  soup_message_headers_replace(headers, "Content-Disposition", disposition);
  // A camera's log (.blog) and an MCAP are binary; the rest is text.
  const char *type = g_str_has_suffix(name.c_str(), ".csv")    ? "text/csv; charset=utf-8"
                     : g_str_has_suffix(name.c_str(), ".blog") ? "application/octet-stream"
                     : g_str_has_suffix(name.c_str(), ".mcap") ? "application/octet-stream"
                     : g_str_has_suffix(name.c_str(), ".json") ? "application/json"
                                                               : "text/plain; charset=utf-8";
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type(headers, type, nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  // Taken from the bytes rather than st_size, as the file may have grown since fstat.
  return g_bytes_get_size(bytes);
}
