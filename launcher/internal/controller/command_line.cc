#include "launcher/internal/controller/command_line.h"

#include "launcher/internal/text/text.h"

namespace kestru::controller {

std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool needs_quotes = arg.find_first_of(" \t") != std::string_view::npos;
  if (!needs_quotes && arg.find_first_of("\"\\") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 8);
  if (needs_quotes) out += '"';
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // Each backslash before a quote is doubled, then the quote is escaped.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (needs_quotes) {
    // Backslashes before the closing quote must not escape it.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string EffectiveArgs(std::string_view args, bool verbose) {
  if (!verbose || args.find("-l=3") != std::string_view::npos) return std::string(args);
  return std::string(text::TrimSpace(std::string(args) + " -l=3"));
}

std::string JoinCommandLine(std::string_view exe, std::string_view args) {
  const std::string line = EscapeArg(exe) + " " + std::string(args);
  return std::string(text::TrimSpace(line));
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = false;
    std::size_t slashes = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        slashes = 0;
        continue;
      }
      arg.append(slashes, '\\');
      slashes = 0;
      if (blank(c) && !quoted) break;
      arg += c;
    }
    arg.append(slashes, '\\');
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace kestru::controller
