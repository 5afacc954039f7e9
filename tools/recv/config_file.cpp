/*
 * Turns the settings of a key file into option arguments and splices them into a copy of the
 * command line, ready for an ordinary option parser. load finds the file's path in argv, scans the
 * text once for line numbers, has GKeyFile parse it, then checks the keys against the option
 * tables. Settings that the command line gives too are remembered but not passed on. where later
 * uses the remembered settings to trace a message about an option back to its line, so load has to
 * run first.
 */
#include "tools/recv/config_file.h"

#include <cstring>

namespace {

const ConfigFileArgs *g_current = nullptr;

constexpr const char *kReceiverGroup = "receiver";
constexpr const char *kNatsGroup = "nats";

// The file named by "--config FILE" or "--config=FILE"; "" without one.
std::string config_path(int argc, char **argv) {
  // The last --config before a bare "--" wins; one that ends argv without a value is passed over.
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else if (std::strncmp(argv[i], "--config=", 9) == 0) {
      path = argv[i] + 9;
    }
  }
  return path;
}

// The match is on the exact long name; a null table or an unknown key gives null.
const GOptionEntry *find_entry(const GOptionEntry *table, const std::string &key) {
  for (; table != nullptr && table->long_name != nullptr; ++table) {
    if (key == table->long_name) return table;
  }
  return nullptr;
}

// Whether the command line gives this option itself (long or short form).
bool on_command_line(int argc, char **argv, const GOptionEntry &entry) {
  const std::string name = std::string("--") + entry.long_name;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--") == 0) break;
    // "--port=5" matches --port but "--portal" does not, as '=' must follow the name. The strncmp
    // match proves that arg reaches at least its terminator at name.size().
    if (name == arg || (std::strncmp(arg, name.c_str(), name.size()) == 0 &&
                        arg[name.size()] == '=')) {
      return true;
    }
    if (entry.short_name != 0 && arg[0] == '-' && arg[1] == entry.short_name) return true;
  }
  return false;
}

// Taking '\r' as a blank lets files with CRLF line ends pass. "  a b \r" has its first other
// character at 2 and its last at 4, so 3 characters are kept.
std::string trimmed(const std::string &text) {
  const size_t from = text.find_first_not_of(" \t\r");
  if (from == std::string::npos) return "";
  return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// An empty key marks a group heading; locate never stores one for a key line, since it wants text
// before the '='.
struct Located {
  std::string group, key;
  int line;
};

// Where each group and key stands (the key file keeps no lines); a line
// that is none of blank, comment, group or key=value is reported in error.
bool locate(const std::string &text, std::vector<Located> &found, int &bad_line) {
  std::string group;
  int line = 0;
  size_t from = 0;
  // With <= a last row without a newline is still read; after a final newline it adds one empty
  // row, which is skipped.
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string row = trimmed(text.substr(from, end - from));
    from = end + 1;
    ++line;
    if (row.empty() || row[0] == '#') continue;
    if (row.front() == '[' && row.back() == ']') {
      group = row.substr(1, row.size() - 2);
      found.push_back({group, "", line});
    } else if (const size_t equals = row.find('='); equals != std::string::npos && equals > 0) {
      found.push_back({group, trimmed(row.substr(0, equals)), line});
    } else {
      bad_line = line;
      return false;
    }
  }
  return true;
}

// Gives 0 when nothing matches, and load's fail then leaves the line out of its message.
int line_of(const std::vector<Located> &found, const std::string &group, const std::string &key) {
  int line = 0;  // the last: a key given twice has its last value
  for (const Located &l : found) {
    if (l.group == group && l.key == key) line = l.line;
  }
  return line;
}

}  // namespace

ConfigFileArgs::~ConfigFileArgs() {
  // Another object may have been loaded since; its pointer must stay.
  if (g_current == this) g_current = nullptr;
}

const ConfigFileArgs *ConfigFileArgs::current() { return g_current; }

bool ConfigFileArgs::load(int argc, char **argv, const GOptionEntry *receiver,
                          const GOptionEntry *nats, std::string &error) {
  g_current = this;
  args_.assign(argv, argv + argc);
  path_ = config_path(argc, argv);
  std::vector<std::string> from_file;
  // Builds "FILE:LINE: what" and returns false, so that a caller can return its result directly.
  const auto fail = [&](int line, const std::string &what) {
    error = path_;
    if (line > 0) error += ':' + std::to_string(line);
    error += ": " + what;
    return false;
  };
  if (!path_.empty()) {
    g_autofree gchar *text = nullptr;
    gsize size = 0;
    g_autoptr(GError) read_error = nullptr;
    if (!g_file_get_contents(path_.c_str(), &text, &size, &read_error)) {
      error = std::string("--config: ") + read_error->message;
      return false;
    }
    std::vector<Located> found;
    int bad_line = 0;
    if (!locate(std::string(text, size), found, bad_line)) {
      return fail(bad_line, "neither a [group] nor a key = value");
    }
    // The first thing located must be a heading, or its key would belong to no group.
    if (!found.empty() && !found.front().key.empty()) {
      return fail(found.front().line, "a key before the first [group]");
    }
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_autoptr(GError) parse_error = nullptr;
    if (!g_key_file_load_from_data(file, text, size, G_KEY_FILE_NONE, &parse_error)) {
      return fail(0, parse_error->message);
    }
    gsize group_count = 0;
    g_auto(GStrv) groups = g_key_file_get_groups(file, &group_count);
    for (gsize g = 0; g < group_count; ++g) {
      const std::string group = groups[g];
      const GOptionEntry *table = group == kReceiverGroup ? receiver
                                  : group == kNatsGroup   ? nats
                                                          : nullptr;
      if (table == nullptr) {
        return fail(line_of(found, group, ""),
                    "unknown group [" + group + "] (there are [receiver] and [nats])");
      }
      gsize key_count = 0;
      g_auto(GStrv) keys = g_key_file_get_keys(file, groups[g], &key_count, nullptr);
      for (gsize k = 0; k < key_count; ++k) {
        const std::string key = keys[k];
        const int line = line_of(found, group, key);
        // The path was settled before the file was opened, so a "config" key in it is refused as
        // unknown.
        const GOptionEntry *entry = key == "config" ? nullptr : find_entry(table, key);
        if (entry == nullptr) return fail(line, "unknown key '" + key + "' in [" + group + "]");
        // The command line's own value wins; the file's is not even parsed.
        const bool overridden = on_command_line(argc, argv, *entry);
        // Overridden settings are recorded too, with the flag that makes where pass over them.
        settings_.push_back({group, key, line, overridden});
        if (overridden) continue;
        g_autoptr(GError) value_error = nullptr;
        // A flag takes no value: true becomes "--key", false adds nothing.
        if (entry->arg == G_OPTION_ARG_NONE) {
          const gboolean on = g_key_file_get_boolean(file, groups[g], keys[k], &value_error);
          if (value_error != nullptr) return fail(line, key + ": must be true or false");
          if (on) from_file.push_back("--" + key);
        } else {
          // Trailing blanks are no part of a value (write \s for one); escapes still hold.
          g_autofree gchar *raw = g_key_file_get_value(file, groups[g], keys[k], nullptr);
          // The stripped raw text goes back into the key file so that the escapes are decoded
          // after the strip: "a\s" with two blanks behind it becomes "a\s", then "a" and one
          // space.
          g_key_file_set_value(file, groups[g], keys[k], g_strchomp(raw));
          g_autofree gchar *value = g_key_file_get_string(file, groups[g], keys[k], &value_error);
          if (value == nullptr) return fail(line, key + ": " + value_error->message);
          if (*value == '\0') return fail(line, key + ": needs a value");
          // One argument with '=' keeps a value with blanks or a leading dash whole.
          from_file.push_back("--" + key + "=" + value);
        }
      }
    }
  }
  // {recv, --port=5} with name = x in the file becomes {recv, --name=x, --port=5}.
  args_.insert(args_.begin() + (argc > 0 ? 1 : 0), from_file.begin(), from_file.end());
  pointers_.clear();
  // Taken only now, because the insertion above can move the strings and their characters. args_
  // must not change afterwards; the closing null is what argc() subtracts.
  for (std::string &arg : args_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
  return true;
}

std::string ConfigFileArgs::where(const std::string &message) const {
  for (const Setting &s : settings_) {
    if (s.overridden) continue;
    const std::string name = "--" + s.key;
    // Tries later occurrences too, as the first may be the start of a longer name: "--port" in
    // "--port-range" is followed by '-' and does not count.
    for (size_t at = message.find(name); at != std::string::npos;
         at = message.find(name, at + 1)) {
      const char after = message[at + name.size()];  // '\0' at the end
      if (!g_ascii_isalnum(after) && after != '-') {
        return path_ + ":" + std::to_string(s.line) + ": " + s.key + ": ";
      }
    }
  }
  return "";
}
