// --config FILE: settings from a key file, as if given ahead of the command
// line, so that the command line wins. Keys are the long option names, in
// [receiver] for the receiver's own and [nats] for the NATS hand-off's.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <glib.h>

class ConfigFileArgs {
 public:
  ConfigFileArgs() = default;
  ~ConfigFileArgs();
  ConfigFileArgs(const ConfigFileArgs &) = delete;
  ConfigFileArgs &operator=(const ConfigFileArgs &) = delete;

  // Reads the file that --config names in argv, if any, against the option
  // tables (each ends with the null entry). false with error ("FILE:LINE:
  // ..."), for a file that cannot be read, an unknown group or key or a
  // value that is no value of its option.
  bool load(int argc, char **argv, const GOptionEntry *receiver, const GOptionEntry *nats,
            std::string &error);

  // argv with the file's settings after the program name; valid while this lives.
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char **argv() { return pointers_.data(); }

  // "FILE:LINE: KEY: " when message is about an option (--NAME) that the
  // file set and the command line did not, else "".
  std::string where(const std::string &message) const;

  // The one being read, for messages about its options; null when none.
  static const ConfigFileArgs *current();

 private:
  struct Setting {
    std::string group, key;
    int line = 0;
    bool overridden = false;  // the command line gives it too
  };
  std::string path_;
  std::vector<Setting> settings_;
  std::vector<std::string> args_;
  std::vector<char *> pointers_;
};
