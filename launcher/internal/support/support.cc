#include "launcher/internal/support/support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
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
};

std::string ZipError(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

int AbortWhenDone(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const ctx::Context*>(clientp)->Done() ? 1 : 0;
}

std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

bool IsLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// "localhost" and names under it are this machine by definition; they are
// pinned to loopback rather than asked of the resolver, which might say
// otherwise.
bool IsLocalhostName(const std::string& host) {
  return text::EqualFold(host, "localhost") ||
         (host.size() > 10 && text::EqualFold(host.substr(host.size() - 10), ".localhost"));
}

// A finished archive must outlive the folder it was written in: the folder
// goes, the open file stays.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestru-support.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One file's data for libzip, read from its descriptor while the archive is
// written. A read error ends the entry early (what came before stays) and
// is kept for the report; the limit holds even for a file that grows.
struct EntrySource {
  EntrySource() { zip_error_init(&zipError); }
  ~EntrySource() { zip_error_fini(&zipError); }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  std::string path;
  fdio::UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::uint64_t read = 0;
  std::string error;
  zip_error_t zipError;
};

zip_int64_t ReadEntry(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& e = *static_cast<EntrySource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // owned by BuildArchive
      return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t room = e.limit - e.read;
      if (room == 0 || !e.error.empty()) return 0;
      for (;;) {
        const ssize_t n = ::read(e.fd.get(), data, static_cast<std::size_t>(std::min(len, room)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          e.error = fdio::ErrnoText("read " + e.path, errno);
          return 0;
        }
        e.read += static_cast<std::uint64_t>(n);
        return n;
      }
    }
    case ZIP_SOURCE_STAT: {
      // No size: the entry is what could be read, however short.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e.zipError, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&e.zipError, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// An empty ZIP is just the end-of-central-directory record; libzip writes
// no file at all for an archive without entries.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// The body part that streams the archive; curl may rewind it to send again.
struct ArchiveReader {
  int fd;
  std::uint64_t size;
  std::uint64_t offset = 0;
};

std::size_t ReadArchive(char* buffer, std::size_t size, std::size_t n, void* state) {
  auto& r = *static_cast<ArchiveReader*>(state);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * n, r.size - r.offset));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(r.fd, buffer, want, static_cast<off_t>(r.offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return CURL_READFUNC_ABORT;
    r.offset += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

int SeekArchive(void* state, curl_off_t offset, int origin) {
  auto& r = *static_cast<ArchiveReader*>(state);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > r.size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r.offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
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
  const ArchiveFile* archive = nullptr;
  bool multipart = false;
};

std::expected<void, std::string> CheckUploadUrl(std::string_view url_text) {
  const auto parsed = url::Parse(url_text);
  if (!parsed || !parsed->hasAuthority || parsed->host.empty()) {
    return std::unexpected(std::string("upload address refused: not a URL with a host"));
  }
  if (parsed->scheme == "https") return {};
  const std::string host = parsed->Hostname();
  if (parsed->scheme == "http" && (IsLoopbackAddress(host) || IsLocalhostName(host))) return {};
  return std::unexpected(
      std::string("upload address refused: credentials go only over https, or "
                  "http to this machine"));
}

std::expected<ArchiveFile, std::string> BuildArchive(
    const std::vector<std::string>& files, const std::function<void(const SkippedFile&)>& skipped,
    std::uint64_t maxFileBytes) {
  PrivateFolder folder;
  if (folder.path().empty()) {
    return std::unexpected(fdio::ErrnoText("create a folder for the archive", errno));
  }
  const std::string target = folder.path() + "/logs.zip";
  int zipErr = 0;
  std::unique_ptr<zip_t, ZipDeleter> archive(
      zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipErr));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, zipErr);
    std::string message = ZipError(&error);
    zip_error_fini(&error);
    return std::unexpected("create archive: " + message);
  }

  // libzip reads entry data when the archive is closed, so the sources must
  // outlive that moment.
  std::vector<std::unique_ptr<EntrySource>> entries;
  const auto add_file = [&](const std::string& path) -> std::expected<void, SkippedFile> {
    auto entry = std::make_unique<EntrySource>();
    entry->path = path;
    entry->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!entry->fd)
      return std::unexpected(
          SkippedFile{path, fdio::ErrnoText("open " + path, errno), std::nullopt});
    struct stat st {};
    if (::fstat(entry->fd.get(), &st) != 0) {
      return std::unexpected(
          SkippedFile{path, fdio::ErrnoText("stat " + path, errno), std::nullopt});
    }
    if (!S_ISREG(st.st_mode))
      return std::unexpected(SkippedFile{path, "not a regular file", std::nullopt});
    entry->size = static_cast<std::uint64_t>(st.st_size);
    if (entry->size > maxFileBytes) {
      return std::unexpected(SkippedFile{path, "file too large", entry->size});
    }
    entry->limit = maxFileBytes;
    zip_source_t* source = zip_source_function(archive.get(), ReadEntry, entry.get());
    if (source == nullptr)
      return std::unexpected(SkippedFile{path, zip_strerror(archive.get()), std::nullopt});
    const std::string name = std::filesystem::path(path).filename().string();
    const zip_int64_t index =
        zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      return std::unexpected(SkippedFile{path, zip_strerror(archive.get()), std::nullopt});
    }
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(index), 0, 0);
    entries.push_back(std::move(entry));
    return {};
  };
  for (const auto& path : files) {
    if (auto added = add_file(path); !added) skipped(added.error());
  }

  if (zip_close(archive.get()) != 0) {
    std::string message = zip_strerror(archive.get());
    return std::unexpected("finish archive: " + message);
  }
  archive.release();  // closed
  for (const auto& entry : entries) {
    if (!entry->error.empty()) skipped(SkippedFile{entry->path, entry->error, entry->size});
  }

  ArchiveFile result;
  result.fd.reset(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!result.fd) return std::unexpected(fdio::ErrnoText("open archive", errno));
  struct stat st {};
  if (::fstat(result.fd.get(), &st) != 0)
    return std::unexpected(fdio::ErrnoText("stat archive", errno));
  if (st.st_size == 0) {
    if (::pwrite(result.fd.get(), kEmptyArchive.data(), kEmptyArchive.size(), 0) !=
        static_cast<ssize_t>(kEmptyArchive.size())) {
      return std::unexpected(fdio::ErrnoText("write archive", errno));
    }
    st.st_size = static_cast<off_t>(kEmptyArchive.size());
  }
  result.size = static_cast<std::uint64_t>(st.st_size);
  return result;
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
  // Refused before anything is read or sent.
  if (auto allowed = CheckUploadUrl(support_.LogFileCan); !allowed) {
    return std::unexpected(allowed.error());
  }
  auto archive = BuildArchive(files, [&](const SkippedFile& file) {
    std::vector<logging::Attr> attrs{{"path", file.path}, {"err", file.error}};
    if (file.size) attrs.emplace_back("size", *file.size);
    log_.Log(logging::Level::kWarn, "support: skipping file", attrs);
  });
  if (!archive) return std::unexpected(archive.error());
  Request request;
  request.url = support_.LogFileCan;
  request.username = support_.Username;
  request.password = support_.Password;
  request.deviceId = deviceID;
  request.archive = &*archive;
  request.multipart = true;
  return Do(ctx, request, "support logs");
}

std::expected<void, std::string> Service::PostCrash(const ctx::Context& ctx,
                                                    const std::string& deviceID,
                                                    const std::vector<std::string>& lines) const {
  if (crash_.CrashCan.empty()) return std::unexpected("crash endpoint not configured");
  if (auto allowed = CheckUploadUrl(crash_.CrashCan); !allowed) {
    return std::unexpected(allowed.error());
  }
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
  // Checked by the callers already; kept here so that no request can skip it.
  if (auto allowed = CheckUploadUrl(request.url); !allowed) return std::unexpected(allowed.error());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  std::unique_ptr<curl_slist, CurlDeleter> pinned;
  if (const auto parsed = url::Parse(request.url); parsed && parsed->scheme == "http") {
    // Plain http stays on this machine: never through a proxy, which would
    // see the credentials, and a localhost name always means loopback.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    const std::string host = parsed->Hostname();
    if (IsLocalhostName(host)) {
      const std::string port = parsed->port.empty() ? "80" : parsed->port;
      pinned.reset(curl_slist_append(nullptr, (host + ":" + port + ":127.0.0.1,::1").c_str()));
      curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    }
  }
  // https goes through the environment's proxy settings, as for the user's
  // other programs; the proxy sees only the tunnel.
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
  ArchiveReader reader{request.archive ? request.archive->fd.get() : -1,
                       request.archive ? request.archive->size : 0};
  if (request.multipart) {
    form.reset(curl_mime_init(c));
    curl_mimepart* field = curl_mime_addpart(form.get());
    curl_mime_name(field, "deviceID");
    curl_mime_data(field, request.deviceId.data(), request.deviceId.size());
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "log");
    curl_mime_filename(file, (request.deviceId + ".zip").c_str());
    curl_mime_type(file, "application/octet-stream");
    curl_mime_data_cb(file, static_cast<curl_off_t>(reader.size), ReadArchive, SeekArchive, nullptr,
                      &reader);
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
