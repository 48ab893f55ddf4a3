#include "Tarnwell/command_line.h"

namespace kestru::tarnwell {

CommandWords ParseCommandLine(std::string_view commandLine, char separator) {
  std::string_view tail = commandLine;
  if (const auto last = tail.rfind(separator); last != std::string_view::npos) {
    tail.remove_prefix(last + 1);
  }
  const auto has = [tail](std::string_view word) { return tail.find(word) != tail.npos; };
  CommandWords words;
  if (has(" install")) {
    words.command = Command::kInstall;
  } else if (has(" uninstall")) {
    words.command = Command::kUninstall;
  } else if (has(" diagnose")) {
    words.command = Command::kDiagnose;
  }
  if (has(" silent")) {
    words.silence = Silence::kSilent;
  } else if (has(" verysilent")) {
    words.silence = Silence::kVerySilent;
  }
  return words;
}

std::string_view CommandWord(Command command) {
  switch (command) {
    case Command::kInstall:
      return "install";
    case Command::kUninstall:
      return "uninstall";
    case Command::kDiagnose:
      return "diagnose";
    case Command::kNone:
      break;
  }
  return "";
}

std::string_view SilenceWord(Silence silence) {
  switch (silence) {
    case Silence::kSilent:
      return "silent";
    case Silence::kVerySilent:
      return "verysilent";
    case Silence::kNormal:
      break;
  }
  return "";
}

}  // namespace kestru::tarnwell
