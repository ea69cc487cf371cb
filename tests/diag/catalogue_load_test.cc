// Loading catalogue files along the search list, language and precedence.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "diag/catalogue.h"
#include "diag/task_context.h"

namespace {

// Creates every prefix that ends just before a '/', then the whole path. Results are ignored, so
// directories that already exist do no harm. Starting at 1 skips the empty prefix before a leading
// '/'.
void make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

// The ASSERT leaves only this helper, not the calling test, when fopen fails.
void write_file(const std::string& path, const std::string& content) {
  make_dirs(path.substr(0, path.rfind('/')));
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

// Saves and restores the variables the catalogue reads; gives a fresh root.
class CatalogueFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* value = getenv(v);
      // "\x01" marks a variable that was not set, so TearDown unsets it rather than setting it to
      // an empty value.
      saved_[v] = value ? std::string(value) : std::string("\x01");
      unsetenv(v);
    }
    // mkdtemp replaces the X's, so each test gets its own empty root.
    char tmpl[] = "/tmp/zq_catalogue_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The catalogue is process-wide state, so it is cleared before and after each test.
    catalogue_clear();
  }
  void TearDown() override {
    catalogue_clear();
    for (const char* v : kVars) {
      if (saved_[v] == "\x01") {
        unsetenv(v);
      } else {
        setenv(v, saved_[v].c_str(), 1);
      }
    }
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
  }
  void use_root(const std::string& dir) { setenv("ZQROOT", dir.c_str(), 1); }

  static constexpr const char* kVars[] = {"ZQPATH", "ZQROOT", "ZQCODEPAGE"};
  std::map<std::string, std::string> saved_;
  std::string root_;
};

// Load order is the master file, then the task file (lower-case name), then msg/QUANTREL.txt in
// the application directory. Each later text replaces the earlier one for the same key. init
// returns the count of new keys: 3 from the master and only FOUR from the task file. Keys match
// without regard to case, as the lookup of "four" shows.
TEST_F(CatalogueFiles, LaterFilesWinMasterThenTaskThenApplication) {
  write_file(root_ + "/install/zqlang.lst", "en\n");
  write_file(root_ + "/msg/en/master.txt", "ONE master\nTWO master\nTHREE master\n");
  write_file(root_ + "/msg/en/quantrel.txt", "TWO task\nTHREE task\nFOUR task\n");
  write_file(root_ + "/app/msg/QUANTREL.txt", "three app\n");
  use_root(root_);

  EXPECT_EQ(catalogue_init("QUANTREL"), 3 + 1);  // master adds 3, task file 1 new key
  TaskContext ctx{};
  snprintf(ctx.task_name, sizeof ctx.task_name, "QUANTREL");
  std::string app = root_ + "/app";
  // The application directory travels in kernel_block at ZQ_TB_APP_DIR, and the copy includes its
  // terminator.
  memcpy(ctx.kernel_block + ZQ_TB_APP_DIR, app.c_str(), app.size() + 1);
  load_task_catalogue(&ctx);
  EXPECT_STREQ(catalogue_lookup("ONE"), "master");
  EXPECT_STREQ(catalogue_lookup("TWO"), "task");
  EXPECT_STREQ(catalogue_lookup("THREE"), "app");
  EXPECT_STREQ(catalogue_lookup("four"), "task");
}

// "{ZQ_TEST_PLANT}" is replaced by that environment variable's value while the file is loaded. The
// variable is removed afterwards, so the expansion must already have happened.
TEST_F(CatalogueFiles, ApplicationDirectoryMacrosAreExpanded) {
  write_file(root_ + "/msg/en/quantrel.txt", "K task\n");
  write_file(root_ + "/plant/app/msg/QUANTREL.txt", "K app\n");
  use_root(root_);
  setenv("ZQ_TEST_PLANT", (root_ + "/plant").c_str(), 1);
  TaskContext ctx{};
  snprintf(ctx.task_name, sizeof ctx.task_name, "QUANTREL");
  const char app[] = "{ZQ_TEST_PLANT}/app";
  memcpy(ctx.kernel_block + ZQ_TB_APP_DIR, app, sizeof app);
  load_task_catalogue(&ctx);
  unsetenv("ZQ_TEST_PLANT");
  EXPECT_STREQ(catalogue_lookup("K"), "app");

  // With the application field zeroed, no application file is read and K keeps the task file's
  // text.
  memset(ctx.kernel_block + ZQ_TB_APP_DIR, 0, ZQ_TB_APP_DIR_SIZE);  // no application directory
  load_task_catalogue(&ctx);
  EXPECT_STREQ(catalogue_lookup("K"), "task");
}

// Without a master file, init returns the task file's count. A missing task file gives -1 and
// leaves the catalogue empty, so a lookup returns the key itself.
TEST_F(CatalogueFiles, InitResultsForMissingFiles) {
  write_file(root_ + "/msg/en/quantrel.txt", "A a\nB b\n");
  use_root(root_);
  EXPECT_EQ(catalogue_init("QUANTREL"), 2);  // no master: the task file's count
  EXPECT_EQ(catalogue_init("NOTASK"), -1);   // no task file
  EXPECT_STREQ(catalogue_lookup("A"), "A");  // init starts from an empty catalogue
}

// The comment, blank and bare-key lines add nothing. "a 3" replaces "A", so only A and B count as
// new, and loading the file again counts 0.
TEST_F(CatalogueFiles, CountOnlyNewKeysOfTheCurrentFile) {
  write_file(root_ + "/msg/en/x.txt", "# comment\nA 1\n\nB 2\na 3\nC\n");
  use_root(root_);
  EXPECT_EQ(catalogue_load_file("x"), 2);
  EXPECT_EQ(catalogue_load_file("x"), 0);  // reloading replaces, adds nothing
  EXPECT_STREQ(catalogue_lookup("A"), "3");
}

// Without zqlang.lst the language is "en". Otherwise it is the first word of zqlang.lst, reported
// as written, while the directory is searched in lower case. The file is read again on each call.
TEST_F(CatalogueFiles, LanguageComesFromZqlangAndDefaultsToEnglish) {
  write_file(root_ + "/msg/en/x.txt", "K english\n");
  write_file(root_ + "/msg/de/x.txt", "K deutsch\n");
  use_root(root_);
  EXPECT_EQ(catalogue_load_file("x"), 1);  // no zqlang.lst: "en"
  EXPECT_STREQ(catalogue_lookup("K"), "english");
  write_file(root_ + "/install/zqlang.lst", "DE German\n");
  EXPECT_STREQ(catalogue_language(), "DE");
  EXPECT_EQ(catalogue_load_file("X"), 0);  // name and language in lower case
  EXPECT_STREQ(catalogue_lookup("K"), "deutsch");
}

// Characters other than letters and digits are dropped, so "./etc" gives an empty code. Without
// ZQROOT, catalogue_language returns null.
TEST_F(CatalogueFiles, LanguageCodeKeepsOnlyLettersAndDigits) {
  write_file(root_ + "/install/zqlang.lst", "./etc\n");
  use_root(root_);
  EXPECT_STREQ(catalogue_language(), "");
  write_file(root_ + "/install/zqlang.lst", "f\n");
  EXPECT_STREQ(catalogue_language(), "f");
  unsetenv("ZQROOT");
  EXPECT_EQ(catalogue_language(), nullptr);
}

// ZQPATH is a comma-separated list searched ahead of ZQROOT. The entry that does not exist is
// passed over.
TEST_F(CatalogueFiles, ZqpathListWinsOverZqroot) {
  write_file(root_ + "/a/msg/en/x.txt", "K from-a\n");
  write_file(root_ + "/b/msg/en/x.txt", "K from-b\n");
  use_root(root_ + "/a");
  std::string list = root_ + "/none," + root_ + "/b";
  setenv("ZQPATH", list.c_str(), 1);
  EXPECT_EQ(catalogue_load_file("x"), 1);
  EXPECT_STREQ(catalogue_lookup("K"), "from-b");
}

// With no search variables, the parent of the working directory is searched. The old directory is
// restored before the checks so a failure cannot leave the process elsewhere.
TEST_F(CatalogueFiles, WithoutSearchVariablesTheParentDirectoryIsSearched) {
  write_file(root_ + "/msg/en/x.txt", "K parent\n");
  make_dirs(root_ + "/work");
  char cwd[512];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((root_ + "/work").c_str()), 0);
  int added = catalogue_load_file("x");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(added, 1);
  EXPECT_STREQ(catalogue_lookup("K"), "parent");
}

// A name that is not found on the search list is opened as a path, with its extension replaced by
// ".txt". Missing, empty and null names give -1.
TEST_F(CatalogueFiles, NameNotOnTheSearchListIsOpenedWithTxtExtension) {
  write_file(root_ + "/own/names.txt", "K own\n");
  use_root(root_);
  EXPECT_EQ(catalogue_load_file((root_ + "/own/names.cat").c_str()), 1);
  EXPECT_STREQ(catalogue_lookup("K"), "own");
  EXPECT_EQ(catalogue_load_file((root_ + "/own/missing").c_str()), -1);
  EXPECT_EQ(catalogue_load_file(""), -1);
  EXPECT_EQ(catalogue_load_file(nullptr), -1);
}

// Tabs become blanks, also inside quotes, and trailing blanks and the CR are removed.
TEST_F(CatalogueFiles, TabsBecomeBlanksAndCrlfLineEndsAreCut) {
  write_file(root_ + "/msg/en/x.txt", "A\tfirst\ttext\t\r\nB\t\"q\tq\"\r\n");
  use_root(root_);
  EXPECT_EQ(catalogue_load_file("x"), 2);
  EXPECT_STREQ(catalogue_lookup("A"), "first text");
  EXPECT_STREQ(catalogue_lookup("B"), "q q");
}

// The line is cut at CATALOGUE_LINE_MAX. The "LONG " prefix takes 5 of those characters, so the
// text holds MAX - 5. The rest of the line, which contains "TAIL", is dropped rather than read as
// a new line, so TAIL looks up as itself.
TEST_F(CatalogueFiles, OverlongLineIsCutAndItsRestIsNoEntry) {
  std::string line = "LONG " + std::string(700, 'x') + " TAIL tail-text\n";
  write_file(root_ + "/msg/en/x.txt", line + "NEXT next\n");
  use_root(root_);
  EXPECT_EQ(catalogue_load_file("x"), 2);
  EXPECT_EQ(strlen(catalogue_lookup("LONG")), CATALOGUE_LINE_MAX - 5);
  EXPECT_STREQ(catalogue_lookup("TAIL"), "TAIL");
  EXPECT_STREQ(catalogue_lookup("NEXT"), "next");
}

// Covers an unclosed quote, stray backslashes, a NUL that ends the line's text at "bin", high
// bytes kept as they are, a 3000-byte run without a newline, and a final line without a newline.
// GE allows for whatever the long run adds.
TEST_F(CatalogueFiles, BrokenFilesLoadWhatTheyCanAndNeverCrash) {
  std::string content = "A \"missing quote\n";
  content += "B stray \\ escape \\q\n";
  content += std::string("C bin\0ary\n", 10);
  content += "D \x01\x02\xff\xfe\n";
  content += std::string(3000, '\xff');  // no newline at all
  content += "\nE last";                 // last line without newline
  write_file(root_ + "/msg/en/x.txt", content);
  use_root(root_);
  EXPECT_GE(catalogue_load_file("x"), 5);
  EXPECT_STREQ(catalogue_lookup("A"), "missing quote");
  EXPECT_STREQ(catalogue_lookup("B"), "stray \\ escape \\q");
  EXPECT_STREQ(catalogue_lookup("C"), "bin");
  EXPECT_STREQ(catalogue_lookup("D"), "\x01\x02\xff\xfe");
  EXPECT_STREQ(catalogue_lookup("E"), "last");
}

// The 120-character directory makes the name too long for the search-list path, so the loader
// falls back to opening the name as given.
TEST_F(CatalogueFiles, RelativeNameThatDoesNotFitFallsBackToTheName) {
  use_root(root_);
  std::string dir = root_ + "/" + std::string(120, 'd');
  write_file(dir + "/f.txt", "K deep\n");
  EXPECT_EQ(catalogue_load_file((dir + "/f").c_str()), 1);
  EXPECT_STREQ(catalogue_lookup("K"), "deep");
}

}  // namespace
