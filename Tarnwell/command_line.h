#pragma once

// The tool's command words. Only the text after the command line's last path
// separator is searched, so that words inside the program's own path are not
// seen; matching is a plain case-sensitive substring search for each word
// with its leading space.

#include <string_view>

namespace kestru::tarnwell {

enum class Command { kNone = 0, kInstall = 1, kUninstall = 2, kDiagnose = 3 };
enum class Silence { kNormal = 0, kSilent = 1, kVerySilent = 2 };

struct CommandWords {
  Command command = Command::kNone;
  Silence silence = Silence::kNormal;
  friend bool operator==(const CommandWords&, const CommandWords&) = default;
};

// `separator` is the platform's path separator: '\\' where the whole command
// line arrives as one text, '/' here.
CommandWords ParseCommandLine(std::string_view commandLine, char separator);

// The words that select `command` and `silence` again ("install silent").
std::string_view CommandWord(Command command);
std::string_view SilenceWord(Silence silence);

}  // namespace kestru::tarnwell
