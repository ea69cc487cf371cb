// Trace destinations by level, line form, the task log file and its failures.
#include <fcntl.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag/catalogue.h"
#include "diag/report.h"

namespace {

// Redirects stdout into a temporary file while alive.
class ConsoleCapture {
 public:
  // Flushes first so earlier output goes to the real stdout, then keeps a duplicate of the stdout
  // descriptor and points stdout at a fresh temporary file.
  ConsoleCapture() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  // Restores stdout before closing the file, in case text() was never called.
  ~ConsoleCapture() {
    restore();
    fclose(file_);
  }
  // Restores stdout first, which flushes pending output into the file, then reads it from the
  // start; afterwards nothing more is captured, so each object yields one text.
  std::string text() {
    restore();
    std::string out;
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // saved_ of -1 marks stdout as already restored, which lets restore run from both text() and
    // the destructor.
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// Returns the whole file as text, or an empty string if it cannot be opened.
std::string read_file(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests text against a POSIX extended regular expression; REG_NOSUB because only yes or no is
// needed, and a pattern that fails to compile counts as no match.
bool matches(const std::string& text, const char* pattern) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

void set_args(TaskContext* ctx, const char* args) {
  // Clears the whole field first because the copy leaves out the terminator, and a shorter string
  // must not keep the tail of an earlier one.
  memset(ctx->kernel_block + ZQ_TB_ARGS, 0, ZQ_TB_ARGS_SIZE);
  memcpy(ctx->kernel_block + ZQ_TB_ARGS, args, strlen(args));
}

// Same zeroing as set_args, for the application directory field.
void set_app_dir(TaskContext* ctx, const std::string& dir) {
  memset(ctx->kernel_block + ZQ_TB_APP_DIR, 0, ZQ_TB_APP_DIR_SIZE);
  memcpy(ctx->kernel_block + ZQ_TB_APP_DIR, dir.c_str(), dir.size());
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so tmpl holds the created name afterwards.
    char tmpl[] = "/tmp/zq_trace_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_name_ = dir_ + "/trace.log";
    ctx_.task_id = -1;  // traces do not need the kernel
    snprintf(ctx_.task_name, sizeof ctx_.task_name, "QUANTREL");
    snprintf(ctx_.zq_name, sizeof ctx_.zq_name, "plant");
    snprintf(ctx_.zq_domain, sizeof ctx_.zq_domain, "dom");
    snprintf(ctx_.zq_user, sizeof ctx_.zq_user, "user");
    catalogue_clear();
  }
  void TearDown() override {
    if (ctx_.log_file) fclose(ctx_.log_file);
    catalogue_clear();
    // Write permission is restored first so rm can remove any entries left read-only.
    std::string cmd = "chmod -R u+w '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
  }
  // Opens a log at log_name_, which trace() reads back; a log made by open_task_log lives at
  // ctx_.log_path instead.
  void open_plain_log() {
    ctx_.log_file = fopen(log_name_.c_str(), "w");
    ASSERT_NE(ctx_.log_file, nullptr);
  }
  // Traces once; returns what reached the console and the log file.
  struct Where {
    int result;
    std::string console;
    std::string file;
  };
  // Runs task_trace once and returns its result, the captured console text and the log file's
  // contents.
  template <class... A>
  Where trace(const char* key, int level, const A&... args) {
    Where w;
    {
      // The capture ends with this inner block, so stdout is restored before the log file is read.
      ConsoleCapture cap;
      w.result = task_trace(&ctx_, key, level, args...);
      w.console = cap.text();
    }
    // The file part is read only while a log is open.
    if (ctx_.log_file) w.file = read_file(log_name_);
    return w;
  }

  TaskContext ctx_{};
  std::string dir_;
  std::string log_name_;
};

TEST_F(Trace, ConsoleLevelIsAThresholdUnlessExact) {
  // With exact_levels 0, console_level works as a threshold: levels up to 5 are shown, 6 is not.
  ctx_.console_level = 5;
  Where w = trace("level three", 3);
  EXPECT_EQ(w.result, 0);
  EXPECT_NE(w.console.find("level three\n"), std::string::npos);
  EXPECT_EQ(trace("level six", 6).console, "");
  // With exact levels only the configured level passes; a trace that reaches no destination
  // returns -1.
  ctx_.exact_levels = 1;
  w = trace("level three", 3);
  EXPECT_EQ(w.result, -1);
  EXPECT_EQ(w.console, "");
  EXPECT_EQ(trace("level five", 5).result, 0);
}

// Level 0 reaches the console even at console_level 0; the exact file level 2 refuses it, but as a
// threshold the file takes it.
TEST_F(Trace, LevelZeroAlwaysReachesTheConsoleButNotAnExactFile) {
  open_plain_log();
  ctx_.file_level = 2;
  ctx_.exact_levels = 1;
  Where w = trace("zero", 0);
  EXPECT_EQ(w.result, 0);
  EXPECT_NE(w.console.find("zero"), std::string::npos);
  EXPECT_EQ(w.file, "");
  ctx_.exact_levels = 0;
  w = trace("zero again", 0);
  EXPECT_NE(w.console.find("zero again"), std::string::npos);
  EXPECT_NE(w.file.find("zero again"), std::string::npos);
}

// Levels 1 to 8 reach nowhere and return -1.
TEST_F(Trace, ExactNineReachesTheConsoleOnlyAtLevelsZeroAndNine) {
  ctx_.console_level = 9;
  ctx_.exact_levels = 1;
  for (int level = 0; level <= 9; ++level) {
    Where w = trace("line", level);
    bool shown = level == 0 || level == 9;
    EXPECT_EQ(w.result, shown ? 0 : -1) << level;
    EXPECT_EQ(!w.console.empty(), shown) << level;
  }
}

TEST_F(Trace, FileOnlyTraceGoesToTheLogAndNowhereWithoutOne) {
  // With console_level 0, level 2 can go only to the file, so without an open log it reaches
  // nowhere and returns -1.
  ctx_.file_level = 3;
  EXPECT_EQ(trace("no log open", 2).result, -1);
  open_plain_log();
  Where w = trace("to the file", 2);
  EXPECT_EQ(w.result, 0);
  EXPECT_EQ(w.console, "");
  EXPECT_NE(w.file.find("to the file\n"), std::string::npos);
  EXPECT_EQ(trace("too detailed", 4).result, -1);
}

TEST_F(Trace, LineCarriesDateAndTimeAndThreadIdFromLevelSeven) {
  // At level 6 only date and time precede the text.
  ctx_.console_level = 6;
  Where w = trace("plain", 1);
  EXPECT_TRUE(matches(w.console, "^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} plain\n$"))
      << w.console;
  ctx_.console_level = 7;
  char thread[32];
  // Builds the expected marker from the calling thread's id in upper-case hex; task_trace runs on
  // this thread, so its line must carry the same id.
  snprintf(thread, sizeof thread, "Thd=0x%X ", static_cast<unsigned>(gettid()));
  w = trace("threaded", 1);
  EXPECT_TRUE(matches(w.console, "^[0-9/]{8} [0-9:]{8} Thd=0x[0-9A-F]+ threaded\n$")) << w.console;
  EXPECT_NE(w.console.find(thread), std::string::npos);
  // Level 0 traces carry no thread id even with console_level 7.
  w = trace("level zero has no thread id", 0);
  EXPECT_EQ(w.console.find("Thd="), std::string::npos);
  // The file has its own thread form.
  open_plain_log();
  // Each destination follows its own level: file_level 7 adds the thread id in the file,
  // console_level 1 leaves it off the console.
  ctx_.file_level = 7;
  ctx_.console_level = 1;
  w = trace("both", 1);
  EXPECT_EQ(w.console.find("Thd="), std::string::npos);
  EXPECT_NE(w.file.find(thread), std::string::npos);
}

TEST_F(Trace, NewlineIsAddedOnlyWhenMissingAndEmptyTextGoesNowhere) {
  ctx_.console_level = 1;
  // A text that already ends in a newline gets no second one.
  EXPECT_TRUE(matches(trace("ends\n", 1).console, "ends\n$"));
  EXPECT_FALSE(matches(trace("ends\n", 1).console, "\n\n$"));
  // Empty text is written nowhere and counts as reaching nothing.
  Where w = trace("", 1);
  EXPECT_EQ(w.result, -1);
  EXPECT_EQ(w.console, "");
  // Emptiness is judged after formatting, so "%s" with "" is refused too.
  EXPECT_EQ(trace("%s", 1, "").result, -1);
}

TEST_F(Trace, KeyIsLookedUpAndFormattedWithCheckedArguments) {
  ctx_.console_level = 2;
  ASSERT_EQ(catalogue_insert("DBG_EXCEPT", "Write on change for %s, address %d"), 0);
  EXPECT_NE(
      trace("DBG_EXCEPT", 1, "DS1", 40001).console.find("Write on change for DS1, address 40001\n"),
      std::string::npos);
  // A text that does not fit: the placeholder shows as itself, nothing is read.
  EXPECT_NE(trace("DBG_EXCEPT", 1, 7).console.find("for %s, address %d\n"), std::string::npos);
  // An unknown key is traced as the key itself.
  EXPECT_NE(trace("DBG_UNKNOWN", 1, "x").console.find(" DBG_UNKNOWN\n"), std::string::npos);
}

TEST_F(Trace, LongLinesAreCutToTheTraceBuffer) {
  ctx_.console_level = 1;
  std::string big(3000, 'y');
  // The 3000 characters come in through "%s", so the length is that of the formatted text.
  Where w = trace("%s", 1, big.c_str());
  // The timestamp prefix holds no 'y', so the first 'y' starts the text.
  size_t text_start = w.console.find('y');
  ASSERT_NE(text_start, std::string::npos);
  EXPECT_EQ(w.console.size() - text_start, TRACE_TEXT_SIZE - 1);  // 798 characters and the newline
  EXPECT_EQ(w.console.back(), '\n');
}

TEST_F(Trace, NullContextOrKeyIsRefused) {
  EXPECT_EQ(task_trace(nullptr, "x", 0), -1);
  EXPECT_EQ(task_trace(&ctx_, nullptr, 0), -1);
}

TEST_F(Trace, LogWriteFailureClosesTheLogForGoodAndConsoleGoesOn) {
  // /dev/full accepts the open but fails every write with ENOSPC.
  ctx_.log_file = fopen("/dev/full", "w");
  ASSERT_NE(ctx_.log_file, nullptr);
  ctx_.file_level = 3;
  ctx_.console_level = 1;
  Where w = trace("disk full", 1);
  // -1 although the console got the line: the failed file write decides the result.
  EXPECT_EQ(w.result, -1);
  EXPECT_NE(w.console.find("disk full"), std::string::npos);
  // The log is closed and file_level zeroed, so later file traces are refused rather than retried.
  EXPECT_EQ(ctx_.log_file, nullptr);
  EXPECT_EQ(ctx_.file_level, 0);
  EXPECT_EQ(trace("console still", 1).result, 0);
  // Level 3 is above console_level 1 and no file remains, so the trace reaches nothing.
  EXPECT_EQ(trace("file gone", 3).result, -1);
}

TEST_F(Trace, LinesFromManyThreadsStayWhole) {
  open_plain_log();
  ctx_.file_level = 1;
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread traces kLines lines through the same ctx_ and log file at the same time.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        task_trace(&ctx_, "thread %d line %d of a trace long enough to be written in pieces %s", 1,
                   t, i, "................................................................");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(log_name_);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Each line must match whole; a line mixed with another thread's text would fail here.
    ASSERT_TRUE(matches(line,
                        "^[0-9/]{8} [0-9:]{8} thread [0-3] line [0-9]+ of a trace long "
                        "enough to be written in pieces \\.{64}$"))
        << line;
  }
  // 4 threads times 300 lines gives 1200, with none lost or merged.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(Trace, OpenLogReadsOptionsFromTheArgumentString) {
  // open_task_log takes the app dir from kernel_block, so this keeps its files inside the
  // temporary directory.
  set_app_dir(&ctx_, dir_);
  // "-d" and "-d0" give console level 1, "x-d9y" finds the option inside other text, upper-case
  // letters are no options, "-ls3" gives file level 1 because the digit must follow -l directly,
  // and quotes do not hide "-d4".
  struct Case {
    const char* args;
    int console, file, exact;
  } cases[] = {
      {"", 0, 0, 0},      {"-d3 -l2 -x", 3, 2, 1}, {"-d", 1, 0, 0},   {"-d0", 1, 0, 0},
      {"x-d9y", 9, 0, 0}, {"-D5 -L5 -X", 0, 0, 0}, {"-ls3", 0, 1, 0}, {"\"-d4\"", 4, 0, 0},
  };
  // Cases run in turn on one context, so "-d" following "-d3 -l2 -x" and still expecting file 0
  // and exact 0 shows open_task_log resets all three settings before parsing.
  for (const Case& c : cases) {
    set_args(&ctx_, c.args);
    EXPECT_EQ(open_task_log(&ctx_), 0) << c.args;
    EXPECT_EQ(ctx_.console_level, c.console) << c.args;
    EXPECT_EQ(ctx_.file_level, c.file) << c.args;
    EXPECT_EQ(ctx_.exact_levels, c.exact) << c.args;
    // A log file is open exactly when the file level is nonzero.
    EXPECT_EQ(ctx_.log_file != nullptr, c.file != 0) << c.args;
    // Closed here so the next case starts without a log.
    if (ctx_.log_file) fclose(ctx_.log_file);
    ctx_.log_file = nullptr;
  }
}

TEST_F(Trace, OpenLogCreatesItsDirectoriesAndRewritesTheFile) {
  set_app_dir(&ctx_, dir_);
  set_args(&ctx_, "-l2");
  // The path joins the app dir, zq_name, zq_domain, zq_user and log, then the task name with .log.
  std::string expected = dir_ + "/plant/dom/user/log/QUANTREL.log";
  mkdir((dir_ + "/plant").c_str(), 0755);  // an existing directory is no problem
  ASSERT_EQ(open_task_log(&ctx_), 0);
  EXPECT_EQ(std::string(ctx_.log_path), expected);
  // Level 2 matches the file level 2 set by -l2.
  EXPECT_EQ(task_trace(&ctx_, "first run", 2), 0);
  fclose(ctx_.log_file);
  ctx_.log_file = nullptr;
  EXPECT_NE(read_file(expected).find("first run"), std::string::npos);

  // Reopening truncates: the first run's text is gone before anything new is traced.
  ASSERT_EQ(open_task_log(&ctx_), 0);
  EXPECT_EQ(read_file(expected), "");  // each start rewrites the log
  // Level 1 is under file level 2, so it lands in the file.
  EXPECT_EQ(task_trace(&ctx_, "second run", 1), 0);
  EXPECT_EQ(read_file(expected).find("first run"), std::string::npos);
}

TEST_F(Trace, OpenLogFailureLeavesNoFileLevel) {
  std::string blocker = dir_ + "/file";
  FILE* f = fopen(blocker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  set_app_dir(&ctx_, blocker);  // directories cannot be made under a file
  set_args(&ctx_, "-d2 -l4");
  // The console level 2 from -d2 is kept, while the file level falls back to 0 because no log
  // could be made.
  EXPECT_EQ(open_task_log(&ctx_), -1);
  EXPECT_EQ(ctx_.file_level, 0);
  EXPECT_EQ(ctx_.console_level, 2);
  EXPECT_EQ(ctx_.log_file, nullptr);

  // A log name that does not fit its 128 bytes is refused, not cut.
  std::string deep = dir_ + "/" + std::string(60 - dir_.size(), 'a');
  set_app_dir(&ctx_, deep);
  snprintf(ctx_.zq_name, sizeof ctx_.zq_name, "%s", std::string(31, 'n').c_str());
  snprintf(ctx_.zq_user, sizeof ctx_.zq_user, "%s", std::string(15, 'u').c_str());
  // The temporary directory name is 20 characters, so deep is 61; if the fields keep all 31 and 15
  // characters, the name adds 1 + 31 + 4 for /dom + 1 + 15 + 4 for /log + 13 for /QUANTREL.log,
  // 130 characters before the terminator.
  EXPECT_EQ(open_task_log(&ctx_), -1);
  EXPECT_EQ(ctx_.file_level, 0);
  EXPECT_EQ(ctx_.log_file, nullptr);
}

}  // namespace
