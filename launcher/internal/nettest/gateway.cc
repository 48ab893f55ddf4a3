#include "launcher/internal/nettest/gateway.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <pugixml.hpp>

#include "launcher/internal/url/url.h"

namespace kestru::nettest {

bool isLAN(const IpAddress& ip) {
  if (const auto b = ip.V4Bytes()) {
    const auto& a = *b;
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
  }
  const auto& b = ip.bytes();
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::string ssdpSearch(std::string_view target) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
         "2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  while (!s.empty() && kSpace.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kSpace.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An http(s) URL whose host is a LAN address literal.
bool onLAN(const std::string& text) {
  const auto u = url::Parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  const auto ip = IpAddress::Parse(u->Hostname());
  return ip && isLAN(*ip);
}

}  // namespace

std::optional<std::string> ssdpLocation(std::span<const std::uint8_t> datagram) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  const auto firstEnd = text.find('\n');
  if (firstEnd == std::string_view::npos || !text.starts_with("HTTP/")) return std::nullopt;
  std::size_t at = firstEnd + 1;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (trim(line).empty()) break;  // end of the headers
      continue;
    }
    if (!iequals(trim(line.substr(0, colon)), "location")) continue;
    std::string location(trim(line.substr(colon + 1)));
    if (!onLAN(location)) return std::nullopt;
    return location;
  }
  return std::nullopt;
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& ref) {
  const auto b = url::Parse(base);
  const auto r = url::Parse(ref);
  if (!b || !r || b->scheme.empty() || !b->hasAuthority) return std::nullopt;
  if (!r->scheme.empty()) return ref;
  const std::string origin = b->scheme + "://" + b->HostPort();
  if (ref.starts_with("//")) return b->scheme + ":" + ref;
  std::string path;
  if (ref.starts_with('/')) {
    path = ref;
  } else {
    const auto slash = b->path.rfind('/');
    path = (slash == std::string::npos ? "/" : b->path.substr(0, slash + 1)) + ref;
  }
  // Remove "." and ".." segments.
  std::vector<std::string> segments;
  std::size_t at = 1;
  const auto queryAt = path.find_first_of("?#");
  const std::string tail = queryAt == std::string::npos ? "" : path.substr(queryAt);
  const std::string pathOnly = path.substr(0, queryAt);
  while (at <= pathOnly.size()) {
    auto end = pathOnly.find('/', at);
    if (end == std::string::npos) end = pathOnly.size();
    const std::string seg = pathOnly.substr(at, end - at);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      if (end == pathOnly.size()) segments.emplace_back();
    } else if (seg == ".") {
      if (end == pathOnly.size()) segments.emplace_back();
    } else {
      segments.push_back(seg);
    }
    at = end + 1;
  }
  std::string joined;
  for (const auto& s : segments) joined += "/" + s;
  if (joined.empty()) joined = "/";
  return origin + joined + tail;
}

namespace {

// Nested devices deeper than this are not searched: real gateways nest three
// levels, and a hostile description must not exhaust the stack.
constexpr int kMaxDeviceDepth = 8;

std::string childText(const pugi::xml_node& n, const char* name) {
  return std::string(trim(n.child(name).text().as_string()));
}

std::optional<WanService> findService(const pugi::xml_node& device, const std::string& base,
                                      int depth) {
  if (depth > kMaxDeviceDepth) return std::nullopt;
  for (const auto& service : device.child("serviceList").children("service")) {
    const std::string type = childText(service, "serviceType");
    if (type.find("WANIPConnection") == std::string::npos &&
        type.find("WANPPPConnection") == std::string::npos) {
      continue;
    }
    if (auto control = resolveReference(base, childText(service, "controlURL"))) {
      return WanService{type, *control};
    }
  }
  for (const auto& nested : device.child("deviceList").children("device")) {
    if (auto found = findService(nested, base, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::expected<WanService, std::string> decodeDescription(std::string_view body,
                                                         const std::string& descriptionUrl) {
  pugi::xml_document doc;
  // Default parsing knows no document type declarations, so no entity of a
  // description is ever expanded, external or not.
  const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!parsed) return std::unexpected(std::string("description: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  std::string base = descriptionUrl;
  if (const std::string urlBase = childText(root, "URLBase"); !urlBase.empty()) {
    if (const auto u = url::Parse(urlBase); u && !u->scheme.empty() && u->hasAuthority) {
      base = urlBase;
    }
  }
  const auto found = findService(root.child("device"), base, 0);
  if (!found) return std::unexpected(std::string("no WAN connection service"));
  if (!onLAN(found->controlUrl))
    return std::unexpected(std::string("control URL isn't on the LAN"));
  return *found;
}

std::expected<IpAddress, std::string> decodeExternalIP(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default)) {
    return std::unexpected(std::string("no external IP in response"));
  }
  // Namespaces are ignored: elements are matched by their local names.
  auto local = [](const pugi::xml_node& n) {
    std::string_view name = n.name();
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    return name;
  };
  auto child = [&](const pugi::xml_node& n, std::string_view name) {
    for (const auto& c : n.children()) {
      if (c.type() == pugi::node_element && local(c) == name) return c;
    }
    return pugi::xml_node();
  };
  pugi::xml_node n = doc.document_element();
  if (local(n) != "Envelope") return std::unexpected(std::string("no external IP in response"));
  for (const char* name : {"Body", "GetExternalIPAddressResponse", "NewExternalIPAddress"}) {
    n = child(n, name);
  }
  const auto ip = IpAddress::Parse(trim(n.text().as_string()));
  if (!ip) return std::unexpected(std::string("no external IP in response"));
  return *ip;
}

std::string soapExternalIPBody(std::string_view serviceType) {
  return "<?xml version=\"1.0\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
         "<u:GetExternalIPAddress xmlns:u=\"" +
         std::string(serviceType) + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>";
}

namespace {

struct Capped {
  std::string body;
  std::size_t cap;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Capped*>(user);
  const std::size_t bytes = size * n;
  const std::size_t room = c->cap - std::min(c->cap, c->body.size());
  c->body.append(data, std::min(bytes, room));
  // Past the cap the transfer stops; what was read is decoded as it is.
  return bytes <= room ? bytes : 0;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const ctx::Context*>(user)->Done() ? 1 : 0;
}

// One request, directly (no proxy), within the per-request limit. Any HTTP
// status is accepted.
std::expected<std::string, std::string> httpRequest(const ctx::Context& ctx, const std::string& to,
                                                    std::size_t cap, const std::string* postBody,
                                                    const std::string& soapAction) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("cannot start an HTTP request"));
  Capped out{{}, cap};
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, to.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kGatewayRequestLimit).count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (postBody != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: text/xml; charset=\"utf-8\"");
    headers = curl_slist_append(headers, ("SOAPAction: \"" + soapAction + "\"").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && out.body.size() >= cap)) {
    return std::unexpected(std::string(curl_easy_strerror(code)));
  }
  return std::move(out.body);
}

}  // namespace

namespace {

// "a.b.c.d:port"; none for anything else.
std::optional<UdpEndpoint> ssdpAddress(std::string_view to) {
  const auto split = url::SplitHostPort(to);
  if (!split) return std::nullopt;
  const auto ip = IpAddress::Parse(split->first);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(split->second.data(), split->second.data() + split->second.size(), port);
  if (!ip || ip->is_v6() || ec != std::errc() ||
      end != split->second.data() + split->second.size()) {
    return std::nullopt;
  }
  return UdpEndpoint{*ip, port};
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ssdpDiscoverOn(const ctx::Context& ctx,
                                                                    UdpSocket& socket,
                                                                    std::chrono::milliseconds wait,
                                                                    const std::string& to) {
  const auto group = ssdpAddress(to);
  if (!group) return std::unexpected("bad SSDP address: " + to);
  for (const char* target : kSsdpSearchTargets) {
    // A search that cannot be sent just finds nothing; the others may still.
    (void)socket.SendTo(*group, asBytes(ssdpSearch(target)));
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  if (const auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::vector<std::string> found;
  std::uint8_t buf[kSsdpDatagramCap];
  while (const auto answer = socket.ReceiveUntil(ctx, deadline, buf)) {
    if (answer->size == 0 || !isLAN(answer->from.ip)) continue;
    auto location = ssdpLocation(std::span(buf, answer->size));
    if (location && std::find(found.begin(), found.end(), *location) == found.end()) {
      found.push_back(std::move(*location));
    }
  }
  if (found.empty()) return std::unexpected(std::string("no UPnP gateway found"));
  return found;
}

std::expected<std::vector<std::string>, std::string> ssdpDiscover(const ctx::Context& ctx,
                                                                  std::chrono::milliseconds wait,
                                                                  const std::string& to) {
  auto socket = UdpSocket::Open(/*v6=*/false);
  if (!socket) return std::unexpected(socket.error());
  return ssdpDiscoverOn(ctx, **socket, wait, to);
}

std::expected<WanService, std::string> igdControl(const ctx::Context& ctx,
                                                  const std::string& descriptionUrl) {
  auto body = httpRequest(ctx, descriptionUrl, kDescriptionCap, nullptr, "");
  if (!body) return std::unexpected(body.error());
  return decodeDescription(*body, descriptionUrl);
}

std::expected<IpAddress, std::string> soapExternalIP(const ctx::Context& ctx,
                                                     const WanService& service) {
  const std::string request = soapExternalIPBody(service.serviceType);
  auto body = httpRequest(ctx, service.controlUrl, kSoapCap, &request,
                          service.serviceType + "#GetExternalIPAddress");
  if (!body) return std::unexpected(body.error());
  return decodeExternalIP(*body);
}

std::expected<IpAddress, std::string> upnpExternalIP(const ctx::Context& ctx,
                                                     const std::string& searchTo) {
  auto locations = ssdpDiscover(ctx, kSsdpWait, searchTo);
  if (!locations) return std::unexpected(locations.error());
  for (const auto& location : *locations) {
    if (ctx.Done()) break;
    const auto service = igdControl(ctx, location);
    if (!service) continue;
    if (auto ip = soapExternalIP(ctx, *service)) return *ip;
  }
  return std::unexpected(std::string("no UPnP gateway answered"));
}

}  // namespace kestru::nettest
