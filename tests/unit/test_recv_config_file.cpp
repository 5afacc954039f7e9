// --config FILE: its settings become options ahead of the command line's, and
// whatever is wrong in it is named by file, line and key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "tools/recv/config_file.h"

namespace {

// Targets the option tables must point at. Nothing here reads them, so several entries share one.
gchar *text_arg = nullptr;
gint int_arg = 0;
gboolean flag_arg = FALSE;

// The options allowed in [receiver]. The argument type decides how a value is read:
// G_OPTION_ARG_NONE is a switch and takes true or false. The entry without a name ends the table,
// as GLib requires.
const GOptionEntry kReceiver[] = {
    {"port", 'p', 0, G_OPTION_ARG_INT, &int_arg, "", "PORT"},
    {"footer", 0, 0, G_OPTION_ARG_STRING, &text_arg, "", "TEXT"},
    {"json", 0, 0, G_OPTION_ARG_NONE, &flag_arg, "", nullptr},
    {"arrival-times", 0, 0, G_OPTION_ARG_NONE, &flag_arg, "", nullptr},
    {"config", 0, 0, G_OPTION_ARG_FILENAME, &text_arg, "", "FILE"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};
// The options allowed in [nats]; a key is looked up in its own group's table alone.
const GOptionEntry kNats[] = {
    {"nats", 0, 0, G_OPTION_ARG_STRING, &text_arg, "", "URL"},
    {"nats-stream", 0, 0, G_OPTION_ARG_STRING, &text_arg, "", "NAME"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// Gives each test a temporary directory of its own and a config path in it. The file itself is
// written by load().
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = g_dir_make_tmp("recv-config-XXXXXX", nullptr);
    ASSERT_NE(dir_, nullptr);
    path_ = std::string(dir_) + "/recv.conf";
  }
  void TearDown() override {
    // The file goes first, because rmdir removes empty directories only. In a test that wrote no
    // file this call simply fails.
    g_remove(path_.c_str());
    g_rmdir(dir_);
    g_free(dir_);
  }

  // Loads text as the file with the command line args after "--config FILE".
  bool load(ConfigFileArgs &config, const std::string &text, std::vector<std::string> args,
            std::string &error) {
    EXPECT_TRUE(g_file_set_contents(path_.c_str(), text.c_str(), -1, nullptr));
    args.insert(args.begin(), {"brenmar-recv", "--config", path_});
    // The arguments are kept in members so that they outlive this call, as the tests read the
    // config afterwards. The pointers are taken once the strings are in their final place.
    args_ = args;
    pointers_.clear();
    for (std::string &a : args_) pointers_.push_back(a.data());
    return config.load(static_cast<int>(args_.size()), pointers_.data(), kReceiver, kNats, error);
  }

  static std::vector<std::string> argv_of(ConfigFileArgs &config) {
    // Copies argc strings, leaving out the null that ends argv.
    return {config.argv(), config.argv() + config.argc()};
  }

  gchar *dir_ = nullptr;
  std::string path_;
  std::vector<std::string> args_;
  std::vector<char *> pointers_;
};

// The file's settings go between the program name and the command line's own arguments, in file
// order. port is dropped because --port 6000 is given, and \s in the footer becomes a space.
TEST_F(ConfigFile, SettingsComeAheadOfTheCommandLine) {
  ConfigFileArgs config;
  std::string error;
  ASSERT_TRUE(load(config,
                   "# receiver\n[receiver]\nport = 5123\nfooter = two\\swords  \njson=true\n"
                   "arrival-times = false\n\n[nats]\nnats = nats://10.0.0.1:4222\n",
                   {"--port", "6000"}, error))
      << error;
  // Unescaped, trimmed; a false switch gives nothing; a setting the command
  // line gives too is left to it.
  const std::vector<std::string> want = {
      "brenmar-recv", "--footer=two words", "--json",
      "--nats=nats://10.0.0.1:4222", "--config", path_, "--port", "6000"};
  EXPECT_EQ(argv_of(config), want);
  // argv ends with a null pointer at argc, as main's does.
  EXPECT_EQ(config.argv()[config.argc()], nullptr);
}

TEST_F(ConfigFile, WithoutConfigTheCommandLineIsKept) {
  ConfigFileArgs config;
  std::string error;
  std::vector<std::string> args = {"brenmar-recv", "--json"};
  std::vector<char *> p = {args[0].data(), args[1].data()};
  ASSERT_TRUE(config.load(2, p.data(), kReceiver, kNats, error));
  EXPECT_EQ(argv_of(config), args);
  // With no file loaded there is no line to name.
  EXPECT_EQ(config.where("--json is wrong"), "");
}

TEST_F(ConfigFile, FaultsAreNamedByLineAndKey) {
  struct Case {
    const char *text;
    const char *error;  // after "FILE:"
  };
  const Case cases[] = {
      {"[receiver]\nport = 1\nprot = 2\n", "3: unknown key 'prot' in [receiver]"},
      {"[receiver]\nnats = x\n", "2: unknown key 'nats' in [receiver]"},
      {"[nats]\nport = 1\n", "2: unknown key 'port' in [nats]"},
      {"[receiver]\nconfig = other.conf\n", "2: unknown key 'config' in [receiver]"},
      {"\n[recever]\nport = 1\n", "2: unknown group [recever] (there are [receiver] and [nats])"},
      {"port = 1\n[receiver]\n", "1: a key before the first [group]"},
      {"[receiver]\nport 1\n", "2: neither a [group] nor a key = value"},
      {"[receiver]\n\njson = yes\n", "3: json: must be true or false"},
      {"[receiver]\nfooter =\n", "2: footer: needs a value"},
  };
  for (const Case &c : cases) {
    ConfigFileArgs config;
    std::string error;
    EXPECT_FALSE(load(config, c.text, {}, error)) << c.text;
    EXPECT_EQ(error, path_ + ":" + c.error) << c.text;
  }
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsRefused) {
  ConfigFileArgs config;
  std::string missing = std::string(dir_) + "/none.conf";
  // The joined form --config=FILE, where the fixture's load() uses two arguments.
  std::vector<std::string> args = {"brenmar-recv", "--config=" + missing};
  std::vector<char *> p = {args[0].data(), args[1].data()};
  std::string error;
  EXPECT_FALSE(config.load(2, p.data(), kReceiver, kNats, error));
  // No line can be named for a file that was not read, so the message names the option and the
  // file.
  EXPECT_NE(error.find("--config: "), std::string::npos) << error;
  EXPECT_NE(error.find("none.conf"), std::string::npos) << error;
}

// where() finds the option a message speaks of and returns the file position that set it, or
// nothing if the command line set it or the name matches just in part.
TEST_F(ConfigFile, MessagesAboutTheFilesSettingsNameItsLine) {
  struct Case {
    std::vector<std::string> command_line;
    const char *message;
    std::string where;
  };
  const std::string text = "[receiver]\nport = 99999\njson = true\n[nats]\nnats-stream = S\n";
  const std::vector<Case> cases = {
      {{}, "--port must be 0..65535", ":2: port: "},
      {{}, "Cannot parse integer value for --port", ":2: port: "},
      {{}, "--nats-stream needs a name", ":5: nats-stream: "},
      // A message about --nats is none about --nats-stream, nor --json's about --json-x.
      {{}, "--nats is missing", ""},
      {{}, "--json-x", ""},
      // The command line's own value is the one in question.
      {{"--port", "1"}, "--port must be 0..65535", ""},
      {{"--port=1"}, "--port must be 0..65535", ""},
      {{"-p1"}, "--port must be 0..65535", ""},
  };
  for (const Case &c : cases) {
    ConfigFileArgs config;
    std::string error;
    ASSERT_TRUE(load(config, text, c.command_line, error)) << error;
    EXPECT_EQ(config.where(c.message), c.where.empty() ? "" : path_ + c.where) << c.message;
    // A successful load makes the config the current one. It is destroyed at the end of each
    // round, so after the loop there is none.
    EXPECT_EQ(ConfigFileArgs::current(), &config);
  }
  EXPECT_EQ(ConfigFileArgs::current(), nullptr);
}

}  // namespace
