#include "launcher/internal/webview/error_status.h"

#include <array>
#include <utility>

namespace kestru::webview {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 44> kNetErrors{{
    {"ERR_CERT_COMMON_NAME_INVALID", kStatusCertificateCommonNameIsIncorrect},
    {"ERR_CERT_DATE_INVALID", kStatusCertificateExpired},
    {"ERR_BAD_SSL_CLIENT_AUTH_CERT", kStatusClientCertificateContainsErrors},
    {"ERR_SSL_CLIENT_AUTH_CERT_NEEDED", kStatusClientCertificateContainsErrors},
    {"ERR_SSL_CLIENT_AUTH_SIGNATURE_FAILED", kStatusClientCertificateContainsErrors},
    {"ERR_CERT_REVOKED", kStatusCertificateRevoked},
    {"ERR_CERT_AUTHORITY_INVALID", kStatusCertificateIsInvalid},
    {"ERR_CERT_CONTAINS_ERRORS", kStatusCertificateIsInvalid},
    {"ERR_CERT_INVALID", kStatusCertificateIsInvalid},
    {"ERR_CERT_WEAK_KEY", kStatusCertificateIsInvalid},
    {"ERR_CERT_WEAK_SIGNATURE_ALGORITHM", kStatusCertificateIsInvalid},
    {"ERR_CERT_NAME_CONSTRAINT_VIOLATION", kStatusCertificateIsInvalid},
    {"ERR_CERT_VALIDITY_TOO_LONG", kStatusCertificateIsInvalid},
    {"ERR_CERT_NON_UNIQUE_NAME", kStatusCertificateIsInvalid},
    {"ERR_CERT_UNABLE_TO_CHECK_REVOCATION", kStatusCertificateIsInvalid},
    {"ERR_CERT_NO_REVOCATION_MECHANISM", kStatusCertificateIsInvalid},
    {"ERR_ADDRESS_UNREACHABLE", kStatusServerUnreachable},
    {"ERR_TIMED_OUT", kStatusTimeout},
    {"ERR_CONNECTION_TIMED_OUT", kStatusTimeout},
    {"ERR_EMPTY_RESPONSE", kStatusErrorHttpInvalidServerResponse},
    {"ERR_INVALID_HTTP_RESPONSE", kStatusErrorHttpInvalidServerResponse},
    {"ERR_INVALID_RESPONSE", kStatusErrorHttpInvalidServerResponse},
    {"ERR_RESPONSE_HEADERS_TOO_BIG", kStatusErrorHttpInvalidServerResponse},
    {"ERR_CONTENT_LENGTH_MISMATCH", kStatusErrorHttpInvalidServerResponse},
    {"ERR_CONNECTION_ABORTED", kStatusConnectionAborted},
    {"ERR_CONNECTION_RESET", kStatusConnectionReset},
    {"ERR_CONNECTION_CLOSED", kStatusDisconnected},
    {"ERR_INTERNET_DISCONNECTED", kStatusDisconnected},
    {"ERR_NETWORK_CHANGED", kStatusDisconnected},
    {"ERR_CONNECTION_REFUSED", kStatusCannotConnect},
    {"ERR_CONNECTION_FAILED", kStatusCannotConnect},
    {"ERR_ADDRESS_INVALID", kStatusCannotConnect},
    {"ERR_PROXY_CONNECTION_FAILED", kStatusCannotConnect},
    {"ERR_NAME_NOT_RESOLVED", kStatusHostNameNotResolved},
    {"ERR_NAME_RESOLUTION_FAILED", kStatusHostNameNotResolved},
    {"ERR_ABORTED", kStatusOperationCanceled},
    {"ERR_TOO_MANY_REDIRECTS", kStatusRedirectFailed},
    {"ERR_UNSAFE_REDIRECT", kStatusRedirectFailed},
    {"ERR_INVALID_REDIRECT", kStatusRedirectFailed},
    {"ERR_UNEXPECTED", kStatusUnexpectedError},
    {"ERR_FAILED", kStatusUnexpectedError},
    {"ERR_INVALID_AUTH_CREDENTIALS", kStatusValidAuthenticationCredentialsRequired},
    {"ERR_PROXY_AUTH_REQUESTED", kStatusValidProxyAuthenticationRequired},
    {"ERR_PROXY_AUTH_UNSUPPORTED", kStatusValidProxyAuthenticationRequired},
}};

}  // namespace

int WebErrorStatusFromNetError(std::string_view errorText) {
  constexpr std::string_view kPrefix = "net::";
  if (errorText.starts_with(kPrefix)) errorText.remove_prefix(kPrefix.size());
  for (const auto& [name, status] : kNetErrors) {
    if (errorText == name) return status;
  }
  return kStatusUnknown;
}

}  // namespace kestru::webview
