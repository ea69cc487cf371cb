// Where zq finds its installation root (the catalogue and the date/time
// layouts): the same answer for every subcommand, whether zq runs from the
// build tree or from an installed prefix.
#ifndef ZQ_CLI_INSTALL_ROOT_H_
#define ZQ_CLI_INSTALL_ROOT_H_

#include <string>

// The installation root: explicit (from --root) when not empty, else
// $ZQROOT, else the installed root relative to zq_dir (<bindir>/../share/
// quantrel/root), else the build tree's (root/ two levels above zq_dir,
// then the source tree's). Empty zq_dir means the directory of this program.
std::string install_root(const std::string& explicit_root, const std::string& zq_dir);

#endif  // ZQ_CLI_INSTALL_ROOT_H_
