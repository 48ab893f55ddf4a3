#include "launcher/internal/netcheck/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "launcher/internal/text/text.h"
#include "launcher/internal/url/url.h"

namespace kestru::netcheck {
namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps the easy handle attached to the multi handle for as long as it lives.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~Attachment() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool full = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  const std::size_t take = std::min(n, sink.limit - sink.body.size());
  sink.body.append(data, take);
  if (take < n) {
    // Returning less than offered ends the transfer: the rest is not wanted.
    sink.full = true;
    return 0;
  }
  return n;
}

// Notices when the headers of the answer that ends the request (not an
// interim 1xx answer, nor a redirect that is followed) have all arrived.
struct HeaderWatch {
  CURL* easy = nullptr;
  bool location = false;  // the current header block names a redirect target
  bool final_headers = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& watch = *static_cast<HeaderWatch*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    watch.location = false;
  } else if (line.size() > 9 && text::EqualFold(line.substr(0, 9), "location:")) {
    watch.location = true;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(watch.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    const bool followed = code >= 300 && code < 400 && watch.location;
    if (!interim && !followed) watch.final_headers = true;
  }
  return n;
}

// The URL as it goes on the wire: spaces and bytes beyond ASCII in the path
// and query are percent-encoded (a request line cannot carry them, and the
// transfer library refuses them raw); existing escapes stay; the fragment is
// never sent.
std::string WireUrl(const std::string& text) {
  auto parsed = url::Parse(text);
  if (!parsed) return text;
  const auto escape = [](const std::string& raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : raw) {
      const auto b = static_cast<unsigned char>(c);
      if (b == ' ' || b >= 0x80) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      } else {
        out += c;
      }
    }
    return out;
  };
  parsed->path = escape(parsed->path);
  parsed->query = escape(parsed->query);
  parsed->fragment.clear();
  return parsed->String();
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(options) { InitCurlOnce(); }

std::expected<HttpResponse, std::string> HttpClient::Get(
    const ctx::Context& ctx, const std::string& url,
    const std::vector<std::string>& headers) const {
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected("cannot create HTTP request");

  Slist header_list;
  for (const auto& h : headers) {
    curl_slist* grown = curl_slist_append(header_list.get(), h.c_str());
    if (grown == nullptr) return std::unexpected("cannot create HTTP request");
    (void)header_list.release();
    header_list.reset(grown);
  }

  BodySink sink;
  sink.limit = options_.maxBody;
  CURL* h = easy.get();
  bool set_ok = true;
  const auto set = [&](CURLoption opt, auto value) {
    set_ok = set_ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  const std::string wire_url = WireUrl(url);
  set(CURLOPT_URL, wire_url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.overallLimit.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectLimit.count()));
  // Direct connections only, whatever the environment says.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, header_list.get());
  if (!options_.caFile.empty()) {
    set(CURLOPT_CAINFO, options_.caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_WRITEFUNCTION, &WriteBody);
  set(CURLOPT_WRITEDATA, &sink);
  HeaderWatch watch{.easy = h};
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &watch);
  if (!set_ok) return std::unexpected("cannot create HTTP request");

  Attachment attached(multi.get(), h);
  if (!attached.ok()) return std::unexpected("cannot create HTTP request");
  // Declared after the handles so that it is unregistered before they go.
  const auto wake = ctx.OnDone([m = multi.get()] { curl_multi_wakeup(m); });

  std::optional<std::string> failure;
  int running = 1;
  while (running > 0) {
    if (ctx.Done()) {
      failure = "context canceled";
      break;
    }
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      failure = "HTTP transfer failed";
      break;
    }
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
      failure = "HTTP transfer failed";
      break;
    }
  }
  if (!failure) {
    CURLcode result = CURLE_OK;
    int left = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.full)) {
      failure = curl_easy_strerror(result);
    }
  }
  // Once the answer's headers are in, the server has answered: a body that
  // breaks off, runs past the time limit or is cut short by the context
  // still leaves an answer.
  if (failure && !watch.final_headers) return std::unexpected(*failure);
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace kestru::netcheck
