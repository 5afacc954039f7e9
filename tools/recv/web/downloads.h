// The recordings the page started, offered back to it for download. A file is
// served only by a name in this list, and from the path the receiver itself
// wrote; a name from a request is never made into a path.
#pragma once

#include <string>
#include <vector>

#include <libsoup/soup.h>

class RecordingList {
 public:
  // Takes note of the files of a recording (full paths); known ones are kept once.
  void add(const std::vector<std::string> &paths);
  // The path of the file listed under name, or nullptr.
  const std::string *find(const std::string &name) const;
  // ["NAME", ...] in the order they were made.
  std::string names_json() const;

 private:
  struct Entry {
    std::string name;
    std::string path;
  };
  std::vector<Entry> entries_;
};

// Answers msg with the file at path as an attachment named name (its current
// length; a recording still being written is sent as far as it got). The
// length sent, 0 for a refusal.
guint64 serve_recording(SoupServerMessage *msg, const std::string &name, const std::string &path);
