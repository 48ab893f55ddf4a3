#include "launcher/internal/nettest/directory.h"

#include <nlohmann/json.hpp>

#include "launcher/internal/nettest/result.h"
#include "launcher/internal/text/text.h"

namespace kestru::nettest {
namespace {

// `s` in double quotes with backslash escapes, as error texts show names.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// The member of `node` named `key` without regard to letter case (the last
// such member wins), or null.
const nlohmann::json* Member(const nlohmann::json& node, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (text::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

// A string member, "" when absent or null, or an error for any other type.
std::expected<std::string, std::string> StringMember(const nlohmann::json& node,
                                                     std::string_view name, std::string_view key) {
  const nlohmann::json* value = Member(node, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) {
    return std::unexpected("node " + Quote(name) + ": " + std::string(key) + " is not a string");
  }
  return value->get<std::string>();
}

}  // namespace

std::expected<NodeMap, std::string> decodeDirectory(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) {
    return std::unexpected("directory document is " + std::string(doc.type_name()) +
                           ", not an object");
  }
  NodeMap nodes;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const nlohmann::json& node = it.value();
    if (node.is_null()) continue;
    if (!node.is_object()) {
      return std::unexpected("node " + Quote(it.key()) + " is " + node.type_name() +
                             ", not an object");
    }
    auto id = StringMember(node, it.key(), "id");
    if (!id) return std::unexpected(id.error());
    auto address = StringMember(node, it.key(), "address");
    if (!address) return std::unexpected(address.error());
    // Read for completeness; relays are reached over IPv4 only.
    if (auto v6 = StringMember(node, it.key(), "address_ipv6"); !v6) {
      return std::unexpected(v6.error());
    }
    const auto ip = IpAddress::Parse(*address);
    if (!ip || ip->is_v6()) continue;
    nodes.insert_or_assign(text::ToLower(it.key()), *ip);
    if (!id->empty()) nodes.insert_or_assign(text::ToLower(*id), *ip);
  }
  if (nodes.empty()) return std::unexpected("empty directory");
  return nodes;
}

int lookupCode(std::string_view error) {
  if (error.starts_with(kDirectoryUnavailable)) return kUnavailable;
  if (error.starts_with(kUnknownName)) return kUnresolved;
  return kInvalid;
}

NodeDirectory::NodeDirectory(std::unique_ptr<DirectorySource> source,
                             std::function<Clock::time_point()> now)
    : source_(std::move(source)), now_(std::move(now)) {}

std::expected<NodeMap, std::string> NodeDirectory::fetch(const ctx::Context& ctx) {
  auto body = source_->Get(ctx);
  if (!body) return std::unexpected(body.error());
  return decodeDirectory(*body);
}

std::expected<IpAddress, std::string> NodeDirectory::Lookup(const ctx::Context& ctx,
                                                            std::string_view name) {
  const std::string key = text::ToLower(name);
  // Registered before the lock: on a context that has already ended the
  // callback runs at once, on this thread.
  const auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (fetching_) {
    // Another lookup is fetching: its outcome serves this one too, unless
    // this caller is cancelled first.
    cv_.wait(lock, [&] { return !fetching_ || ctx.Done(); });
    if (fetching_) {
      return std::unexpected(std::string(kDirectoryUnavailable) + ": context canceled");
    }
  } else if (!byName_ || now_() - fetched_ > kMaxAge) {
    fetching_ = true;
    lock.unlock();
    auto fresh = fetch(ctx);
    lock.lock();
    fetching_ = false;
    if (fresh) {
      byName_ = std::move(*fresh);
      fetched_ = now_();
    } else {
      // An older copy, when there is one, keeps answering; the next lookup
      // tries again.
      lastError_ = std::move(fresh.error());
    }
    cv_.notify_all();
  }
  if (!byName_) return std::unexpected(std::string(kDirectoryUnavailable) + ": " + lastError_);
  if (auto it = byName_->find(key); it != byName_->end()) return it->second;
  return std::unexpected(std::string(kUnknownName) + " " + Quote(name));
}

}  // namespace kestru::nettest
