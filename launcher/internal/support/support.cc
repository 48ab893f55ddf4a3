#include "launcher/internal/support/support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/json/writer.h"
#include "launcher/internal/text/text.h"
#include "launcher/internal/url/url.h"

namespace kestru::support {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string ZipError(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// Appends the rest of the file to `content`. A failing read is an error,
// never taken for the end of the file; what came before it stays in `content`.
std::expected<void, std::string> ReadAll(int fd, const std::string& path, std::string& content) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fdio::ErrnoText("read " + path, errno));
    if (n == 0) return {};
    content.append(buf, static_cast<std::size_t>(n));
  }
}

int AbortWhenDone(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const ctx::Context*>(clientp)->Done() ? 1 : 0;
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// "localhost" and loopback addresses are never reached through a proxy.
bool IsLoopbackHost(std::string_view url_text) {
  const auto parsed = url::Parse(url_text);
  if (!parsed) return false;
  const std::string host = parsed->Hostname();
  if (text::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

struct Service::Request {
  std::string url;
  std::string username;
  std::string password;
  // Either a JSON body with its content type, or a multipart form.
  std::string body;
  std::string contentType;
  std::string deviceId;
  std::string archive;
  bool multipart = false;
};

std::expected<std::string, std::string> BuildArchive(
    const std::vector<std::string>& files,
    const std::function<void(const std::string&, const std::string&)>& skipped) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, ZipDeleter> target(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!target) return std::unexpected(ZipError(&error));
  zip_source_keep(target.get());
  std::unique_ptr<zip_t, ZipDeleter> archive(
      zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
  if (!archive) return std::unexpected(ZipError(&error));

  // libzip reads entry data when the archive is closed, so the contents must
  // outlive that moment.
  std::vector<std::unique_ptr<std::string>> contents;
  // One entry per file that opens, holding what could be read of it; every
  // failure is reported and the next file follows.
  const auto add_file = [&](const std::string& path) -> std::expected<void, std::string> {
    fdio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(fdio::ErrnoText("open " + path, errno));
    auto content = std::make_unique<std::string>();
    const auto read = ReadAll(fd.get(), path, *content);
    zip_source_t* source = zip_source_buffer(archive.get(), content->data(), content->size(), 0);
    if (source == nullptr) return std::unexpected(zip_strerror(archive.get()));
    const std::string name = std::filesystem::path(path).filename().string();
    const zip_int64_t index =
        zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(zip_strerror(archive.get()));
    }
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), 0, 0);
    contents.push_back(std::move(content));
    return read;
  };
  for (const auto& path : files) {
    if (auto added = add_file(path); !added) skipped(path, added.error());
  }
  if (contents.empty()) {
    // libzip writes nothing for an archive without entries; an empty ZIP is
    // just the end-of-central-directory record.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  if (zip_close(archive.get()) != 0) {
    std::string message = zip_strerror(archive.get());
    return std::unexpected("finish archive: " + message);
  }
  archive.release();  // closed

  zip_stat_t stat;
  if (zip_source_stat(target.get(), &stat) != 0 || zip_source_open(target.get()) != 0) {
    return std::unexpected("read archive: " +
                           std::string(zip_error_strerror(zip_source_error(target.get()))));
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t got = zip_source_read(target.get(), bytes.data(), stat.size);
  zip_source_close(target.get());
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) {
    return std::unexpected(std::string("read archive: short read"));
  }
  return bytes;
}

Service::Service(logging::Logger log, config::SupportSection support, config::CrashSection crash,
                 std::chrono::milliseconds request_limit, std::string ca_file)
    : log_(std::move(log)),
      support_(std::move(support)),
      crash_(std::move(crash)),
      requestLimit_(request_limit),
      caFile_(std::move(ca_file)) {}

std::expected<void, std::string> Service::SendLogs(const ctx::Context& ctx,
                                                   const std::string& deviceID,
                                                   const std::vector<std::string>& files) const {
  if (support_.LogFileCan.empty()) return std::unexpected("support log endpoint not configured");
  auto archive = BuildArchive(files, [&](const std::string& path, const std::string& err) {
    log_.Warn("support: skipping file", {{"path", path}, {"err", err}});
  });
  if (!archive) return std::unexpected(archive.error());
  Request request;
  request.url = support_.LogFileCan;
  request.username = support_.Username;
  request.password = support_.Password;
  request.deviceId = deviceID;
  request.archive = std::move(*archive);
  request.multipart = true;
  return Do(ctx, request, "support logs");
}

std::expected<void, std::string> Service::PostCrash(const ctx::Context& ctx,
                                                    const std::string& deviceID,
                                                    const std::vector<std::string>& lines) const {
  if (crash_.CrashCan.empty()) return std::unexpected("crash endpoint not configured");
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("deviceID");
  w.String(deviceID);
  w.Key("lines");
  w.BeginArray();
  for (const auto& line : lines) w.String(line);
  w.EndArray();
  w.EndObject();
  Request request;
  request.url = crash_.CrashCan;
  request.username = crash_.Username;
  request.password = crash_.Password;
  request.body = std::move(body);
  request.contentType = "application/json; charset=utf-8";
  return Do(ctx, request, "crash log");
}

std::expected<void, std::string> Service::Do(const ctx::Context& ctx, const Request& request,
                                             std::string_view what) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("cannot create HTTP client");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Other hosts go through the environment's proxy settings, as for the
  // user's other programs.
  if (IsLoopbackHost(request.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!caFile_.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(c, CURLOPT_USERNAME, request.username.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  auto limit = requestLimit_;
  if (const auto deadline = ctx.Deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx::Clock::now());
    limit = std::max(std::chrono::milliseconds(1), std::min(limit, left));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  std::unique_ptr<curl_slist, CurlDeleter> headers;
  std::unique_ptr<curl_mime, CurlDeleter> form;
  if (request.multipart) {
    form.reset(curl_mime_init(c));
    curl_mimepart* field = curl_mime_addpart(form.get());
    curl_mime_name(field, "deviceID");
    curl_mime_data(field, request.deviceId.data(), request.deviceId.size());
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "log");
    curl_mime_filename(file, (request.deviceId + ".zip").c_str());
    curl_mime_type(file, "application/octet-stream");
    curl_mime_data(file, request.archive.data(), request.archive.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  } else {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + request.contentType).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const std::string err =
        rc == CURLE_ABORTED_BY_CALLBACK ? "context canceled" : curl_easy_strerror(rc);
    log_.Warn("upload failed", {{"what", what}, {"err", err}});
    return std::unexpected(err);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  log_.Info("upload finished", {{"what", what}, {"status", status}});
  if (status != 200) return std::unexpected(fmt::format("{} upload: HTTP {}", what, status));
  return {};
}

}  // namespace kestru::support
