#include "Morvane/live/sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestru::morvane::live {
namespace {

// "0100007F:1F90": the address as the kernel printed its stored 32 bits, the port.
bool parseEndpoint(std::string_view text, std::uint32_t* address, std::uint16_t* port) {
  const auto colon = text.find(':');
  if (colon != 8) return false;
  std::uint32_t a = 0;
  std::uint32_t p = 0;
  if (std::from_chars(text.data(), text.data() + 8, a, 16).ec != std::errc{} ||
      std::from_chars(text.data() + 9, text.data() + text.size(), p, 16).ec != std::errc{}) {
    return false;
  }
  *address = a;  // printed from memory in host order: the same bits as network order
  *port = static_cast<std::uint16_t>(p);
  return true;
}

std::string readAll(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::uint64_t SocketInode(std::string_view table, const SocketKey& key) {
  std::uint64_t loose = 0;
  std::size_t start = table.find('\n');  // the heading
  while (start != std::string_view::npos && start + 1 < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    std::istringstream line(std::string(table.substr(start + 1, end - start - 1)));
    start = end;
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(line >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    std::uint32_t localAddress = 0, remoteAddress = 0;
    std::uint16_t localPort = 0, remotePort = 0;
    if (!parseEndpoint(local, &localAddress, &localPort) ||
        !parseEndpoint(remote, &remoteAddress, &remotePort) || localPort != key.localPort ||
        inode == 0) {
      continue;
    }
    const bool localFits = localAddress == key.localAddress || localAddress == 0;
    if (!localFits) continue;
    if (remoteAddress == key.remoteAddress && remotePort == key.remotePort &&
        localAddress == key.localAddress) {
      return inode;
    }
    if ((remoteAddress == key.remoteAddress && remotePort == key.remotePort) ||
        (remoteAddress == 0 && remotePort == 0)) {
      if (loose == 0) loose = inode;
    }
  }
  return loose;
}

std::optional<SocketOwner> FindSocketOwner(const SocketKey& key) {
  const std::uint64_t inode =
      SocketInode(readAll(key.protocol == 6 ? "/proc/net/tcp" : "/proc/net/udp"), key);
  if (inode == 0) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return std::nullopt;
  std::optional<SocketOwner> owner;
  while (!owner) {
    const dirent* process = readdir(processes);
    if (process == nullptr) break;
    char* rest = nullptr;
    const long pid = std::strtol(process->d_name, &rest, 10);
    if (pid <= 0 || *rest != '\0') continue;
    const std::string base = "/proc/" + std::string(process->d_name);
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = readdir(fds)) {
      char target[64] = {};
      const std::string link = base + "/fd/" + fd->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0 || wanted != std::string_view(target, static_cast<std::size_t>(length))) {
        continue;
      }
      char exe[4096] = {};
      const ssize_t exeLength = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
      if (exeLength > 0) {
        owner = SocketOwner{static_cast<pid_t>(pid),
                            std::string(exe, static_cast<std::size_t>(exeLength))};
      }
      break;
    }
    closedir(fds);
  }
  closedir(processes);
  return owner;
}

std::vector<std::uint8_t> ApplicationId(std::string_view path) {
  std::vector<std::uint8_t> id;
  for (const char c : path) {
    const char unit = c == '/' ? '\\' : c;
    id.push_back(static_cast<std::uint8_t>(unit));
    id.push_back(0);
  }
  id.push_back(0);
  id.push_back(0);
  return id;
}

}  // namespace kestru::morvane::live
