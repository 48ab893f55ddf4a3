// The gateway discovery's decoders: SSDP answers, device descriptions and
// SOAP answers, each a table of what a router (or anyone on the LAN) might
// send.

#include "launcher/internal/nettest/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kestru::nettest {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Gateway, LanAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},       {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},    {"169.254.3.4", true},
      {"100.64.0.1", false},    {"198.51.100.1", false},
      {"fd12::1", true},        {"fe80::1", true},
      {"febf::1", true},        {"fec0::1", false},
      {"2001:db8::1", false},   {"::ffff:192.168.0.1", true},
  };
  for (const auto& [text, lan] : cases) EXPECT_EQ(isLAN(*IpAddress::Parse(text)), lan) << text;
}

TEST(Gateway, SearchDatagram) {
  EXPECT_EQ(ssdpSearch("urn:schemas-upnp-org:device:InternetGatewayDevice:1"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(Gateway, SsdpLocations) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nlocation:   https://10.0.0.1/d.xml  \r\n\r\n", "https://10.0.0.1/d.xml"},
      {"HTTP/1.1 200 OK\nLocation: http://[fe80::1]:80/d.xml\n\n", "http://[fe80::1]:80/d.xml"},
      {"HTTP/1.1 200 OK\r\nLocation: http://198.51.100.1/d.xml\r\n\r\n", ""},  // public
      {"HTTP/1.1 200 OK\r\nLocation: http://router.lan/d.xml\r\n\r\n", ""},    // a name
      {"HTTP/1.1 200 OK\r\nLocation: ftp://192.168.1.1/d.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\nLocation: http://192.168.1.1/d.xml\r\n", ""},  // in the body
      {"NOTIFY * HTTP/1.1\r\nLocation: http://192.168.1.1/d.xml\r\n\r\n", ""},
      {"HTTP/1.1 200 OK", ""},
      {"", ""},
  };
  for (const auto& [datagram, want] : cases) {
    EXPECT_EQ(ssdpLocation(bytes(datagram)).value_or(""), want) << datagram;
  }
}

TEST(Gateway, ReferencesResolveAgainstTheBase) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/desc/root.xml", "ctl", "http://192.168.1.1:5000/desc/ctl"},
      {"http://192.168.1.1:5000/a/b/c.xml", "../ctl?x=1", "http://192.168.1.1:5000/a/ctl?x=1"},
      {"http://192.168.1.1:5000/a/", "./ctl", "http://192.168.1.1:5000/a/ctl"},
      {"http://192.168.1.1:5000", "ctl", "http://192.168.1.1:5000/ctl"},
      {"http://192.168.1.1:5000/x", "http://10.0.0.1/c", "http://10.0.0.1/c"},
      {"http://192.168.1.1:5000/x", "//10.0.0.2:80/c", "http://10.0.0.2:80/c"},
  };
  for (const auto& [base, ref, want] : cases) {
    EXPECT_EQ(resolveReference(base, ref).value_or("?"), want) << base << " + " << ref;
  }
}

std::string device(const std::string& services, const std::string& nested = "") {
  return "<device><deviceType>t</deviceType><serviceList>" + services + "</serviceList>" +
         (nested.empty() ? "" : "<deviceList>" + nested + "</deviceList>") + "</device>";
}
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}
std::string root(const std::string& inner, const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (urlBase.empty() ? "" : "<URLBase>" + urlBase + "</URLBase>") + inner + "</root>";
}

constexpr const char* kIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr const char* kOther = "urn:schemas-upnp-org:service:Layer3Forwarding:1";
constexpr const char* kDesc = "http://192.168.1.1:5000/rootDesc.xml";

TEST(Gateway, DescriptionsLeadToTheWanService) {
  std::string deep(
      root(device(service(kOther, "/l3"), device("", device(service(kIP, "/ctl/IPConn")))), ""));
  std::string nested = "<device>";
  for (int i = 0; i < 20000; ++i) nested += "<deviceList><device>";
  const struct {
    const char* name;
    std::string body;
    std::string control, error;
  } cases[] = {
      {"two levels deep", deep, "http://192.168.1.1:5000/ctl/IPConn", ""},
      {"PPP connection", root(device(service(kPPP, "ctl"))), "http://192.168.1.1:5000/ctl", ""},
      {"URLBase changes the base",
       root(device(service(kIP, "ctl")), "http://192.168.1.1:49152/igd/"),
       "http://192.168.1.1:49152/igd/ctl", ""},
      {"an unparseable URLBase falls back", root(device(service(kIP, "ctl")), "::not a url"),
       "http://192.168.1.1:5000/ctl", ""},
      {"the first matching service wins",
       root(device(service(kIP, "/first") + service(kPPP, "/second"))),
       "http://192.168.1.1:5000/first", ""},
      {"a control URL off the LAN", root(device(service(kIP, "http://203.0.113.9/ctl"))), "",
       "control URL isn't on the LAN"},
      {"a URLBase off the LAN", root(device(service(kIP, "ctl")), "http://203.0.113.9/"), "",
       "control URL isn't on the LAN"},
      {"no WAN service", root(device(service(kOther, "/l3"))), "", "no WAN connection service"},
      {"entities are not expanded",
       "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY x SYSTEM \"file:///etc/passwd\">"
       "<!ENTITY ctl \"/evil\">]>" +
           root(device(service(kIP, "&ctl;"))),
       "http://192.168.1.1:5000/&ctl;", ""},
      {"deeply nested devices", nested, "", "x"},
      {"not XML", "<root><device>", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decodeDescription(c.body, kDesc);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->controlUrl, c.control);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << r->controlUrl;
    if (c.error != "x") {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Gateway, SoapAnswers) {
  auto envelope = [](const std::string& value) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
           "envelope/\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\">"
           "<NewExternalIPAddress>" +
           value + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
  };
  const std::pair<std::string, std::string> cases[] = {
      {envelope("100.72.1.9"), "100.72.1.9"},
      {envelope("\n  203.0.113.7 \t"), "203.0.113.7"},
      {"<Envelope><Body><GetExternalIPAddressResponse><NewExternalIPAddress>10.1.1.1"
       "</NewExternalIPAddress></GetExternalIPAddressResponse></Body></Envelope>",
       "10.1.1.1"},
      {envelope(""), ""},
      {envelope("not an address"), ""},
      {"<s:Envelope><s:Body><s:Fault/></s:Body></s:Envelope>", ""},
      {"garbage", ""},
  };
  for (const auto& [body, want] : cases) {
    const auto r = decodeExternalIP(body);
    if (want.empty()) {
      ASSERT_FALSE(r.has_value()) << body;
      EXPECT_EQ(r.error(), "no external IP in response");
    } else {
      ASSERT_TRUE(r.has_value()) << body;
      EXPECT_EQ(r->String(), want);
    }
  }
  EXPECT_EQ(soapExternalIPBody(kIP),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
            "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "</u:GetExternalIPAddress></s:Body></s:Envelope>");
}

// A socket answering every search from memory, then falling silent.
class ScriptedSsdpSocket final : public UdpSocket {
 public:
  std::vector<std::pair<std::string, UdpEndpoint>> answers;
  std::vector<std::string> sent;
  std::vector<UdpEndpoint> sentTo;

  std::expected<void, std::string> SendTo(const UdpEndpoint& to,
                                          std::span<const std::uint8_t> b) override {
    sent.emplace_back(b.begin(), b.end());
    sentTo.push_back(to);
    return {};
  }
  std::optional<Datagram> ReceiveUntil(const ctx::Context&, std::chrono::steady_clock::time_point,
                                       std::span<std::uint8_t> buffer) override {
    if (next_ >= answers.size()) return std::nullopt;  // the wait passes at once
    const auto& [text, from] = answers[next_++];
    const auto n = std::min(text.size(), buffer.size());
    std::copy_n(text.begin(), n, buffer.begin());
    return Datagram{n, from};
  }

 private:
  std::size_t next_ = 0;
};

TEST(Gateway, DiscoveryOnAScriptedSocket) {
  const UdpEndpoint router{IpAddress::V4({192, 168, 1, 1}), 1900};
  const UdpEndpoint stranger{IpAddress::V4({198, 51, 100, 7}), 1900};
  const auto answer = [](std::string_view location) {
    return "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + std::string(location) +
           "\r\n\r\n";
  };
  const std::string good = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, UdpEndpoint>> answers;
    std::vector<std::string> found;  // empty: "no UPnP gateway found"
  };
  const Case cases[] = {
      {"a good answer", {{answer(good), router}}, {good}},
      {"garbage, an empty datagram and a stranger are passed over",
       {{"\x01\x02garbage", router},
        {"", router},
        {answer("http://192.168.1.9/desc.xml"), stranger},
        {answer(good), router}},
       {good}},
      {"a Location off the LAN", {{answer("http://203.0.113.1/desc.xml"), router}}, {}},
      {"each Location once, in order of arrival",
       {{answer(good), router},
        {answer("http://192.168.1.2/d.xml"), router},
        {answer(good), router}},
       {good, "http://192.168.1.2/d.xml"}},
      {"no answer", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSsdpSocket socket;
    socket.answers = c.answers;
    const auto r = ssdpDiscoverOn(ctx::Context::Background(), socket, std::chrono::seconds(2),
                                  "239.255.255.250:1900");
    ASSERT_EQ(socket.sent.size(), std::size(kSsdpSearchTargets));
    for (std::size_t i = 0; i < socket.sent.size(); ++i) {
      EXPECT_EQ(socket.sent[i], ssdpSearch(kSsdpSearchTargets[i]));
      EXPECT_EQ(socket.sentTo[i], (UdpEndpoint{IpAddress::V4({239, 255, 255, 250}), 1900}));
    }
    if (c.found.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "no UPnP gateway found");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.found);
  }
}

TEST(Gateway, DiscoveryRefusesABadSearchAddress) {
  for (const char* to : {"239.255.255.250", "[ff02::c]:1900", "router:1900", "10.0.0.1:x"}) {
    SCOPED_TRACE(to);
    ScriptedSsdpSocket socket;
    const auto r = ssdpDiscoverOn(ctx::Context::Background(), socket, std::chrono::seconds(2), to);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "bad SSDP address: " + std::string(to));
    EXPECT_TRUE(socket.sent.empty());
  }
}

}  // namespace
}  // namespace kestru::nettest
