// zq: one command-line tool for QUANTREL users, with git-style subcommands.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/zq_command.h"

namespace {

// Pairs a subcommand's name with the setup that adds it to the command line; main() calls the
// setups in registration order.
struct Entry {
  std::string name;
  ZqCommandSetup setup;
};

// A function-local static is built on first use, so registrars in other files' static initializers
// can append to it whatever order the files are initialized in.
std::vector<Entry>& commands() {
  static std::vector<Entry> list;
  return list;
}

}  // namespace

ZqCommandRegistrar::ZqCommandRegistrar(const char* name, ZqCommandSetup setup) {
  commands().push_back({name, std::move(setup)});
}

int main(int argc, char** argv) {
  CLI::App app{"zq: tools around the QUANTREL task (run, tag, ct, conv, sim)"};
  app.require_subcommand(1);
  int status = ZQ_EXIT_OK;
  // Each setup receives &status so that its callback, run during parse(), can leave the
  // subcommand's exit status for main() to return.
  for (auto& entry : commands()) entry.setup(app, &status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // CLI::Success covers requests such as --help; app.exit prints the output and gives the exit
    // code.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    // app.exit prints the parse error, but zq always reports usage errors as ZQ_EXIT_USAGE.
    return ZQ_EXIT_USAGE;
  }
  return status;
}
