#include "Tarnwell/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::tarnwell {
namespace {

std::string Env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::string DefaultSystemRoot() {
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') {
    const std::string home = Env("HOME");
    data = home.empty() ? std::filesystem::temp_directory_path().string() : home + "/.local/share";
  }
  return data + "/kestru-system";
}

}  // namespace

Settings ParseSettings(const std::vector<std::string>& argv) {
  Settings settings;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const auto option = [&](std::string_view name, std::string& into) {
      if (arg == name && i + 1 < argv.size()) {
        into = argv[++i];
        return true;
      }
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        into = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (i > 0 && (option("--system-root", settings.systemRoot) ||
                  option("--admin-group", settings.adminGroup) ||
                  option("--exit-code-file", settings.exitCodeFile))) {
      continue;
    }
    words.push_back(arg);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) settings.commandLine += ' ';
    settings.commandLine += words[i];
  }
  if (settings.systemRoot.empty()) settings.systemRoot = Env(kSystemRootEnv);
  if (settings.systemRoot.empty()) settings.systemRoot = DefaultSystemRoot();
  settings.systemRoot = std::filesystem::absolute(settings.systemRoot).lexically_normal().string();
  if (settings.adminGroup.empty()) settings.adminGroup = Env(kAdminGroupEnv);
  if (settings.adminGroup.empty()) settings.adminGroup = kDefaultAdminGroup;
  return settings;
}

uid_t CallerUid() {
  const std::string named = Env(kElevatedCallerEnv);
  uid_t uid = 0;
  if (::geteuid() == 0 && !named.empty() &&
      std::from_chars(named.data(), named.data() + named.size(), uid).ec == std::errc()) {
    return uid;
  }
  return ::getuid();
}

bool WriteExitCode(const std::string& path, int code) {
  const uid_t caller = CallerUid();
  // Never through a link, and never into a file the caller could not have
  // written itself.
  fdio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != caller || st.st_size != 0) {
      return false;
    }
  } else if (errno == ENOENT && caller == ::geteuid()) {
    fd = fdio::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd) return false;
  const std::string text = std::to_string(code) + "\n";
  const bool ok = fdio::WriteAll(fd.get(), text.data(), text.size());
  return fd.close() == 0 && ok;
}

}  // namespace kestru::tarnwell
