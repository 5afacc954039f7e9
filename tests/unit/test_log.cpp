/*
 * Exercises the log front ends and the level file that filters them. Messages go through the log_*
 * functions or straight into log_message, and a LogCapture shows the text and the syslog priority
 * that came out. The configured level and the flag that tells whether a level file was found are
 * shared by the whole process, so both fixtures reset them around each test. The file tests write
 * a temporary file, have it parsed, and then check the level, the flag or which messages still get
 * through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "app/log.h"
#include "tests/unit/log_capture.h"

namespace {

// Packs its arguments into the va_list that log_message takes, so tests can pass names and levels
// that the log_* front ends do not.
void call_log_message(const char *name, int level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message(name, fmt, args, level);
  va_end(args);
}

// The level is reset on both sides of a test, so that neither an earlier test's setting gets in
// nor this one's leaks out.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log_reset_level(); }
  void TearDown() override { log_reset_level(); }
  LogCapture capture;
};

// The blank and newline are appended even when the message ends in a newline of its own, hence the
// "\n \n" at the end.
TEST_F(LogTest, DebugLineIsReformattedWithPrefixBlankAndNewline) {
  log_debug("%s:%d:%s(): query: %s\n", "request_handler", 242, "request_handler_new_http_request",
            "cmd=stop");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "[DEBUG]: request_handler:242:request_handler_new_http_request(): query: cmd=stop\n \n");
  EXPECT_EQ(lines[0].priority, LOG_INFO);
}

// Debug messages share LOG_INFO with info messages, so only the prefix tells the two apart in
// syslog.
TEST_F(LogTest, EachFrontEndUsesItsNameAndPriority) {
  log_error("e%d", 1);
  log_warn("w%d", 2);
  log_info("i%d", 3);
  log_debug("d%d", 4);
  std::vector<LoggedLine> expected = {
      {LOG_ERR, "[ERROR]: e1 \n"},
      {LOG_WARNING, "[WARN]: w2 \n"},
      {LOG_INFO, "[INFO]: i3 \n"},
      {LOG_INFO, "[DEBUG]: d4 \n"},
  };
  EXPECT_EQ(capture.lines(), expected);
}

TEST_F(LogTest, LevelsOutsideOneToFourWriteNothing) {
  call_log_message("NONE", 0, "zero");
  call_log_message("HIGH", 5, "five");
  call_log_message("NEG", -1, "negative");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LogTest, FormatIsTruncatedTo1024BytesBeforeFormatting) {
  // The wrapped format loses its tail (and so the " \n") past 1023 bytes.
  std::string fmt(2000, 'a');
  call_log_message("INFO", LOG_LEVEL_INFO, fmt.c_str());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &text = lines[0].text;
  // 1024 bytes include the terminating zero, which leaves 1023 characters. The prefix "[INFO]: "
  // takes 8 of them, so 1015 of the 2000 letters remain.
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text, "[INFO]: " + std::string(1023 - 8, 'a'));
}

TEST_F(LogTest, MessageIsTruncatedTo2048Bytes) {
  std::string arg(5000, 'b');
  // The format itself is short here, so only the limit on the finished message applies: 2047
  // characters, of which 8 are prefix and 2039 are letters.
  log_warn("%s", arg.c_str());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string &text = lines[0].text;
  EXPECT_EQ(text.size(), 2047u);
  EXPECT_EQ(text, "[WARN]: " + std::string(2047 - 8, 'b'));
}

class LogLevelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_reset_level();
    path_ = ::testing::TempDir() + "log_level_test.txt";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    log_reset_level();
  }
  void write(const std::string &content) {
    // Binary mode keeps "\r\n" and zero bytes as given. The temporary stream closes at the end of
    // the statement, so the content is in the file before the reader opens it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::string path_;
};

struct LevelCase {
  const char *name;
  std::string content;
  int level;
};

// A line counts when its key starts with "log", and the last one that names a known level wins.
// Lines are read in pieces of at most 255 characters: "log=vv" and 249 blanks fill the first piece
// exactly, so the "log=vvv" after them is read as a line of its own and gives 3.
TEST_F(LogLevelFileTest, ParsesEveryRule) {
  const LevelCase cases[] = {
      {"vv", "log=vv\n", 2},
      {"v", "log=v\n", 1},
      {"vvv", "log=vvv\n", 3},
      {"all", "log=all\n", 4},
      {"none", "log=none\n", 0},
      {"none with blanks", "log=none \r\n", 0},
      {"last line wins", "log=all\nlog=none\n", 0},
      {"log_level and logging qualify", "log_level=vv\nlogging=vvv\n", 3},
      {"verbose is a v", "log=verbose\n", 1},
      {"key alone keeps the earlier value", "log=vv\nlog\n", 2},
      {"empty value keeps the earlier value", "log=vv\nlog=\n", 2},
      {"unknown value keeps the earlier value", "log=vv\nlog=loud\n", 2},
      {"none only as a word", "log=vv\nlog=nonesuch\n", 2},
      {"leading = is skipped", "=log=all\n", 4},
      {"empty fields are skipped", "log==vv\n", 2},
      {"no final newline", "log=all", 4},
      {"other lines are ignored", "# comment\nlog=vv\nfoo=bar\n", 2},
      // 300 characters: the 256th starts a new piece, which is read as a line.
      {"long line splits at 255", std::string(255, 'x') + "log=all\n", 4},
      {"long value piece", "log=vv" + std::string(249, ' ') + "log=vvv\n", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_reset_level();
    // Starting from the highest level shows that a case expecting a lower one really had it set by
    // the file.
    configured_log_level = 4;
    write(c.content);
    read_log_level_file_at(path_.c_str());
    EXPECT_EQ(configured_log_level, c.level);
    EXPECT_TRUE(log_level_file_found());
  }
}

// A file that names no level, or that is no regular file, counts as no file:
// nothing is filtered and the level is left alone.
TEST_F(LogLevelFileTest, NoLevelNamedIsNoFile) {
  // The content is a std::string because the junk case has a zero byte in the middle; its explicit
  // length of 18 keeps the "log=v" after that byte.
  struct Case {
    const char *name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"key must start with log", "level=all\n"},
      {"unknown value only", "log=loud\n"},
      {"empty value only", "log=\n"},
      {"binary junk", std::string("\x01\xff=log=all\n\0log=v\n", 18)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log_reset_level();
    // 3 differs from the 0 that a reset leaves, so a parser that cleared the level would be
    // noticed.
    configured_log_level = 3;
    write(c.content);
    read_log_level_file_at(path_.c_str());
    EXPECT_EQ(configured_log_level, 3);
    EXPECT_FALSE(log_level_file_found());
  }

  const std::string dir = path_ + ".d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string fifo = path_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string &path : {dir, fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    log_reset_level();
    read_log_level_file_at(path.c_str());  // a FIFO without a writer must not block
    EXPECT_FALSE(log_level_file_found());
  }
  // Both are removed at the end, since a directory or FIFO left over would make mkdir or mkfifo
  // fail on the next run.
  rmdir(dir.c_str());
  unlink(fifo.c_str());
}

// Level 0 alone does not silence the log: "log=none" also gives 0, but with the file found. Only
// the found flag tells the two states apart.
TEST_F(LogLevelFileTest, AbsentFileLeavesLevelAndWritesEverything) {
  LogCapture capture;
  read_log_level_file_at((path_ + ".missing").c_str());
  EXPECT_EQ(configured_log_level, 0);
  EXPECT_FALSE(log_level_file_found());
  log_debug("still written");
  EXPECT_EQ(capture.texts().size(), 1u);
}

TEST_F(LogLevelFileTest, ConfiguredLevelFiltersLeveledMessages) {
  struct {
    const char *content;
    std::vector<std::string> written;
  } cases[] = {
      {"log=none\n", {}},
      {"log=v\n", {"[ERROR]: e \n"}},
      {"log=vv\n", {"[ERROR]: e \n", "[WARN]: w \n"}},
      {"log=vvv\n", {"[ERROR]: e \n", "[WARN]: w \n", "[INFO]: i \n"}},
      {"log=all\n", {"[ERROR]: e \n", "[WARN]: w \n", "[INFO]: i \n", "[DEBUG]: d \n"}},
  };
  // No reset is needed between the cases, because each file names a level that replaces the one
  // before. The capture is made anew per case and so holds that case's lines only.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content);
    read_log_level_file_at(path_.c_str());
    LogCapture capture;
    log_error("e");
    log_warn("w");
    log_info("i");
    log_debug("d");
    EXPECT_EQ(capture.texts(), c.written);
  }
}

}  // namespace
