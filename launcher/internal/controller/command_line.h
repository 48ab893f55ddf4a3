#pragma once

// The controller's start command line. It is one text, built and split by
// the Windows command-line rules so that a configured argument string means
// the same on every platform and never passes through a shell.

#include <string>
#include <string_view>
#include <vector>

namespace kestru::controller {

// One argument quoted so that SplitCommandLine gives it back unchanged:
// enclosed in double quotes when empty or holding a blank or tab; double
// quotes, and the backslashes before them (or before a closing quote),
// escaped with backslashes.
std::string EscapeArg(std::string_view arg);

// The configured arguments as they are, or, in verbose mode when they do not
// hold "-l=3" yet, with " -l=3" appended and trimmed at both ends. The
// command line is trimmed again when it is joined.
std::string EffectiveArgs(std::string_view args, bool verbose);

// The escaped program path, a blank and the arguments, trimmed at both ends.
std::string JoinCommandLine(std::string_view exe, std::string_view args);

// Splits a command line into its arguments: blanks and tabs separate
// arguments outside double quotes; 2n backslashes before a quote give n
// backslashes and the quote toggles quoting, 2n+1 give n and a literal quote;
// inside quotes a doubled quote gives a literal quote; other backslashes are
// literal.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace kestru::controller
