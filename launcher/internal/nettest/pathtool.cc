#include "launcher/internal/nettest/pathtool.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace kestru::nettest {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

File Open(const std::string& path) { return File(std::fopen(path.c_str(), "rb")); }

// Every certificate in a PEM file; empty when there is none or the file
// cannot be read.
std::vector<Cert> ReadCerts(const std::string& path) {
  std::vector<Cert> certs;
  if (path.empty()) return certs;
  File f = Open(path);
  if (!f) return certs;
  while (X509* c = PEM_read_X509(f.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  return certs;
}

// The client certificate and its key, both or neither.
struct ClientIdentity {
  Cert cert;
  Key key;
};

ClientIdentity ReadIdentity(const std::string& cert_file, const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) return {};
  auto certs = ReadCerts(cert_file);
  File kf = Open(key_file);
  if (certs.empty() || !kf) return {};
  Key key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr));
  if (!key || X509_check_private_key(certs.front().get(), key.get()) != 1) return {};
  return {std::move(certs.front()), std::move(key)};
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string body;
  bool tooLarge = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink.body.size() + n > kMaxDirectoryBytes) {
    sink.tooLarge = true;
    return 0;  // ends the transfer
  }
  sink.body.append(data, n);
  return n;
}

class PathToolClient final : public DirectorySource {
 public:
  explicit PathToolClient(const PathToolSettings& s)
      : url_(s.url), identity_(ReadIdentity(s.certFile, s.keyFile)), extraCa_(ReadCerts(s.caFile)) {
    InitCurlOnce();
  }

  std::expected<std::string, std::string> Get(const ctx::Context& ctx) override {
    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected("cannot create HTTP request");
    BodySink sink;
    CURL* h = easy.get();
    bool ok = true;
    const auto set = [&](CURLoption opt, auto value) {
      ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(kDirectoryLimit.count() * 1000));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_CTX_FUNCTION, &PathToolClient::PrepareTls);
    set(CURLOPT_SSL_CTX_DATA, this);
    set(CURLOPT_WRITEFUNCTION, &WriteBody);
    set(CURLOPT_WRITEDATA, &sink);
    if (!ok) return std::unexpected("cannot create HTTP request");

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
      return std::unexpected("cannot create HTTP request");
    }
    CURLcode result = Run(ctx, multi.get(), h);
    curl_multi_remove_handle(multi.get(), h);
    if (ctx.Done()) return std::unexpected("context canceled");
    if (sink.tooLarge) {
      return std::unexpected("directory larger than " + std::to_string(kMaxDirectoryBytes >> 20) +
                             " MiB");
    }
    if (result != CURLE_OK) return std::unexpected(curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::unexpected("HTTP " + std::to_string(status));
    return std::move(sink.body);
  }

 private:
  // Runs the transfer until it ends or `ctx` does; its result.
  static CURLcode Run(const ctx::Context& ctx, CURLM* multi, CURL* h) {
    const auto wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running > 0 && !ctx.Done()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
      if (running == 0) break;
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    return result;
  }

  // Adds the client certificate and the extra authority to the TLS context
  // of each connection; the system's authorities stay trusted.
  static CURLcode PrepareTls(CURL*, void* ssl_ctx, void* self_ptr) {
    auto* self = static_cast<PathToolClient*>(self_ptr);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (X509_STORE* store = SSL_CTX_get_cert_store(ctx)) {
      // An authority that is already there is no failure.
      for (const auto& ca : self->extraCa_) X509_STORE_add_cert(store, ca.get());
    }
    if (self->identity_.cert) {
      if (SSL_CTX_use_certificate(ctx, self->identity_.cert.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, self->identity_.key.get()) != 1) {
        return CURLE_SSL_CERTPROBLEM;
      }
    }
    return CURLE_OK;
  }

  const std::string url_;
  const ClientIdentity identity_;
  const std::vector<Cert> extraCa_;
};

}  // namespace

std::unique_ptr<DirectorySource> pathtoolClient(const PathToolSettings& settings) {
  return std::make_unique<PathToolClient>(settings);
}

}  // namespace kestru::nettest
