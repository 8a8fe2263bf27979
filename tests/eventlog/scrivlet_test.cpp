// The log library: line formats, the daily file and its life, the operations on the current file.
#include "eventlog/scrivlet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <optional>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// Builds the expected day file under html/logs from the local date, with tm_year counted from 1900
// and tm_mon from zero.
fs::path today_log(const fs::path& home) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[64];
  std::snprintf(name, sizeof name, "Server-%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return home / "html" / "logs" / name;
}

// The files in the logs folder.
std::vector<fs::path> log_files(const fs::path& home) {
  std::vector<fs::path> files;
  // Lists the entries in whatever order the folder gives. Callers that expect a single file check
  // the count first.
  for (const auto& entry : fs::directory_iterator(home / "html" / "logs")) files.push_back(entry.path());
  return files;
}

// Splits on CRLF. A trailing CRLF adds no empty last line, and text without one keeps its final
// piece: "a\r\nb\r\n" and "a\r\nb" both give {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any previous value so the destructor can restore it, or unsets the variable if there was
  // none. Only the name pointer is kept, so that string must outlive the object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// '#' in a pattern stands for one digit; every other character for itself. (std::regex is
// avoided: it recurses per character, and its headers warn under the sanitizers.)
bool matches(std::string_view text, std::string_view pattern) {
  // The lengths must match exactly, so a pattern also proves the text has nothing extra.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

constexpr std::string_view kStamp = "####-##-## ##:##:##";

// A line cut into its leading fields and the rest after the time (tag and message).
struct Line {
  std::string head;  // "flag level date time"
  std::string rest;
};

std::optional<Line> split_line(const std::string& line) {
  // Finds the fourth space, which ends the time field. Everything before it becomes head and
  // everything after it becomes rest. A line with fewer than four spaces is rejected.
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  Line result{line.substr(0, pos - 1), line.substr(pos)};
  // The head must be long enough for the stamp plus two fields and their spaces, must start with
  // flag 0 or 1, and must end with a stamp. For "0 2 <stamp> xxx", head is "0 2 <stamp>" and rest
  // is "xxx".
  if (result.head.size() < kStamp.size() + 4 || (result.head[0] != '0' && result.head[0] != '1') ||
      !matches(std::string_view(result.head).substr(result.head.size() - kStamp.size()), kStamp)) {
    return std::nullopt;
  }
  return result;
}

TEST(Scrivlet, LineFormats) {
  struct Case {
    const char* tag;
    int level;
    const char* expected;  // with {T} for the date and time
  };
  // The flag is 0 for a null tag and 1 for any other. An empty tag still writes its separating
  // space, which gives two spaces before the message. The level prints as a signed decimal,
  // INT_MIN included.
  const Case cases[] = {
      {nullptr, 0, "0 0 {T} started 7"},
      {"", 2, "1 2 {T}  started 7"},
      {"net", 1, "1 1 {T} net started 7"},
      {nullptr, INT_MIN, "0 -2147483648 {T} started 7"},
      {"wide", 123456789, "1 123456789 {T} wide started 7"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh home, so the single day file holds only that case's line.
    test::TempHome home;
    ASSERT_EQ(SysLog(c.tag, c.level, "%s %d", "started", 7), 0);
    auto files = log_files(home.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(matches(files[0].filename().string(), "Server-####-##-##.log")) << files[0];
    std::string pattern = c.expected;
    pattern.replace(pattern.find("{T}"), 3, kStamp);
    std::string text = test::read_file(files[0]);
    EXPECT_TRUE(matches(text, pattern + "\r\n")) << "tag " << (c.tag ? c.tag : "(null)") << ": " << text;
    // The date in the line is the day of the file.
    std::string date = files[0].filename().string().substr(7, 10);
    EXPECT_NE(text.find(" " + date + " "), std::string::npos) << text;
  }
}

TEST(Scrivlet, MessageWithLineBreaksIsWrittenAsGiven) {
  test::TempHome home;
  // The CRLF inside the message is written unchanged. %% and %s in the format expand as usual,
  // while the % inside the argument stays literal.
  ASSERT_EQ(SysLog("", 2, "first\r\nsecond %% %s", "100%"), 0);
  std::string text = test::read_file(today_log(home.path()));
  EXPECT_TRUE(matches(text, "1 2 " + std::string(kStamp) + "  first\r\nsecond % 100%\r\n")) << text;
}

TEST(Scrivlet, AppendsToAnExistingDayFile) {
  test::TempHome home;
  // The existing content is kept and the new lines are appended after it.
  test::write_file(today_log(home.path()), "earlier line\r\n");
  ASSERT_EQ(SysLog(nullptr, 0, "next"), 0);
  ASSERT_EQ(SysLog(nullptr, 0, "last"), 0);
  auto lines = lines_of(test::read_file(today_log(home.path())));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(lines[1].ends_with(" next"));
  EXPECT_TRUE(lines[2].ends_with(" last"));
}

TEST(Scrivlet, MissingLogsFolderWritesNothingAndCreatesNothing) {
  test::TempHome home;
  fs::remove_all(home.path() / "html");
  // Without the folder each line is dropped with -1 and no folder is created. With no file open,
  // read and clear both return 6.
  EXPECT_EQ(SysLog("", 2, "lost"), -1);
  EXPECT_EQ(SysLog("", 2, "lost again"), -1);
  EXPECT_FALSE(fs::exists(home.path() / "html"));
  unsigned bytes = 0;
  char buffer[8];
  EXPECT_EQ(readlogbuffer(0, sizeof buffer, buffer, &bytes), 6);
  EXPECT_EQ(clearlog(), 6);

  // Once installation provides the folder, the next line of the same day is kept.
  fs::create_directories(home.path() / "html" / "logs");
  // The folder is looked for again on the next line, so one created later the same day is used.
  EXPECT_EQ(SysLog("", 2, "kept"), 0);
  auto lines = lines_of(test::read_file(today_log(home.path())));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  kept"));
}

TEST(Scrivlet, LongMessageIsCutAtTheBuffer) {
  test::TempHome home;
  std::string huge(20000, 'x');
  ASSERT_EQ(SysLog(nullptr, 2, "%s", huge.c_str()), 0);
  auto lines = lines_of(test::read_file(today_log(home.path())));
  ASSERT_EQ(lines.size(), 1u);
  auto line = split_line(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->head.starts_with("0 2 "));
  // The tag is null, so rest is the message alone: 20000 characters cut to 10239.
  EXPECT_EQ(line->rest, std::string(10239, 'x'));
}

TEST(Scrivlet, DeletedDayFileIsCreatedAgain) {
  test::TempHome home;
  fs::path log = today_log(home.path());
  ASSERT_EQ(SysLog(nullptr, 0, "before"), 0);
  ASSERT_TRUE(fs::remove(log));
  // After the file is deleted, the next line creates it again and holds only the new line.
  ASSERT_EQ(SysLog(nullptr, 0, "after"), 0);
  auto lines = lines_of(test::read_file(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" after"));

  // Replaced by another file of the same name: the lines go to the file that is there now.
  fs::remove(log);
  test::write_file(log, "replacement\r\n");
  ASSERT_EQ(SysLog(nullptr, 0, "again"), 0);
  lines = lines_of(test::read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  // The replacement keeps its own line, and the new line follows it.
  EXPECT_EQ(lines[0], "replacement");
}

TEST(Scrivlet, NamesThatDifferOnlyInCaseAreTheSameFile) {
  test::TempHome home;
  test::TempDir root;
  fs::create_directories(root.path() / "home" / "html" / "logs");
  fs::create_directories(root.path() / "HOME" / "html" / "logs");
  {
    ScopedEnv env("TARNWELL_HOME", (root.path() / "home").string());
    ASSERT_EQ(SysLog(nullptr, 0, "one"), 0);
  }
  {
    ScopedEnv env("TARNWELL_HOME", (root.path() / "HOME").string());
    ASSERT_EQ(SysLog(nullptr, 0, "two"), 0);
  }
  // Both lines went to the file opened under the first name, and the folder named in the other
  // case stays empty.
  EXPECT_EQ(lines_of(test::read_file(today_log(root.path() / "home"))).size(), 2u);
  EXPECT_TRUE(fs::is_empty(root.path() / "HOME" / "html" / "logs"));
}

TEST(Scrivlet, ReadLogBuffer) {
  test::TempHome home;
  ASSERT_EQ(SysLog(nullptr, 0, "alpha"), 0);
  std::string text = test::read_file(today_log(home.path()));
  char buffer[256] = {};
  unsigned bytes = 0;

  // A buffer larger than the file reads all of it, and bytes reports how much was read.
  ASSERT_EQ(readlogbuffer(0, sizeof buffer, buffer, &bytes), 0);
  EXPECT_EQ(std::string(buffer, bytes), text);
  ASSERT_EQ(readlogbuffer(2, 3, buffer, &bytes), 0);
  EXPECT_EQ(std::string(buffer, bytes), text.substr(2, 3));
  // An offset past the end still succeeds, with zero bytes read.
  ASSERT_EQ(readlogbuffer(static_cast<unsigned>(text.size()) + 10, 4, buffer, &bytes), 0);
  EXPECT_EQ(bytes, 0u);
  // A null count pointer or a null buffer is refused with 87.
  EXPECT_EQ(readlogbuffer(0, 4, buffer, nullptr), 87);
  EXPECT_EQ(readlogbuffer(0, 4, nullptr, &bytes), 87);

  // A positioned read leaves the append position alone.
  ASSERT_EQ(readlogbuffer(0, 1, buffer, &bytes), 0);
  ASSERT_EQ(SysLog(nullptr, 0, "beta"), 0);
  auto lines = lines_of(test::read_file(today_log(home.path())));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" alpha"));
  EXPECT_TRUE(lines[1].ends_with(" beta"));
}

TEST(Scrivlet, ExportLog) {
  test::TempHome home;
  ASSERT_EQ(SysLog("", 2, "to copy"), 0);
  fs::path log = today_log(home.path());
  fs::path copy = home.path() / "copy.log";
  // The destination starts out longer than the log, so equal contents prove it was truncated, not
  // just written over from the start.
  test::write_file(copy, std::string(5000, 'o'));  // an existing destination is overwritten
  ASSERT_EQ(exportlog(copy.c_str()), 0);
  EXPECT_EQ(test::read_file(copy), test::read_file(log));

  // A destination in a missing folder gives 3, a null name gives 87, and the log itself as the
  // destination gives 32.
  EXPECT_EQ(exportlog((home.path() / "missing" / "copy.log").c_str()), 3);
  EXPECT_EQ(exportlog(nullptr), 87);
  // Onto itself: refused, the log keeps its lines.
  EXPECT_EQ(exportlog(log.c_str()), 32);
  EXPECT_EQ(lines_of(test::read_file(log)).size(), 1u);
  // The current file deleted and not yet written again: nothing to copy.
  fs::remove(log);
  EXPECT_EQ(exportlog(copy.c_str()), 2);
}

TEST(Scrivlet, ClearLogEmptiesTheFileAndTheNextLineStartsAtZero) {
  test::TempHome home;
  ASSERT_EQ(SysLog(nullptr, 0, "old one"), 0);
  ASSERT_EQ(SysLog(nullptr, 0, "old two"), 0);
  // Clearing truncates the day file to zero bytes, and the next line becomes the first line of the
  // file.
  ASSERT_EQ(clearlog(), 0);
  EXPECT_EQ(fs::file_size(today_log(home.path())), 0u);
  ASSERT_EQ(SysLog(nullptr, 0, "new"), 0);
  auto lines = lines_of(test::read_file(today_log(home.path())));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("0 0 "));
  EXPECT_TRUE(lines[0].ends_with(" new"));
}

TEST(Scrivlet, ConcurrentWritersNeverInterleave) {
  test::TempHome home;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The level is the thread number, a single digit that split_line leaves at head[2].
    writers.emplace_back([t] {
      // Long messages make a torn or interleaved line visible.
      std::string filler(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) (void)SysLog("w", t, "%d %s", i, filler.c_str());
    });
  }
  for (auto& writer : writers) writer.join();

  std::set<std::pair<int, int>> seen;
  for (const std::string& text : lines_of(test::read_file(today_log(home.path())))) {
    auto line = split_line(text);
    ASSERT_TRUE(line) << text.substr(0, 80);
    ASSERT_EQ(line->head.substr(0, 2), "1 ");
    // Reads the thread number back from the level digit, so each line's filler letter can be
    // checked against it.
    int t = line->head[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line->head;
    std::istringstream fields(line->rest);
    std::string tag, number, filler;
    fields >> tag >> number >> filler;
    EXPECT_EQ(tag, "w");
    EXPECT_EQ(filler, std::string(3000, static_cast<char>('a' + t)));
    EXPECT_TRUE(fields.eof() || fields.peek() == EOF);
    seen.emplace(t, std::stoi(number));
  }
  // Every (thread, number) pair must appear, 4 * 200 = 800 in all, so a lost or merged line leaves
  // a gap.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tarnwell
