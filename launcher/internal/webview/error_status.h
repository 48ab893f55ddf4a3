#pragma once

#include <string_view>

namespace kestru::webview {

// The web error status numbers reported with a completed navigation.
enum WebErrorStatus : int {
  kStatusUnknown = 0,
  kStatusCertificateCommonNameIsIncorrect = 1,
  kStatusCertificateExpired = 2,
  kStatusClientCertificateContainsErrors = 3,
  kStatusCertificateRevoked = 4,
  kStatusCertificateIsInvalid = 5,
  kStatusServerUnreachable = 6,
  kStatusTimeout = 7,
  kStatusErrorHttpInvalidServerResponse = 8,
  kStatusConnectionAborted = 9,
  kStatusConnectionReset = 10,
  kStatusDisconnected = 11,
  kStatusCannotConnect = 12,
  kStatusHostNameNotResolved = 13,
  kStatusOperationCanceled = 14,
  kStatusRedirectFailed = 15,
  kStatusUnexpectedError = 16,
  kStatusValidAuthenticationCredentialsRequired = 17,
  kStatusValidProxyAuthenticationRequired = 18,
};

// A navigation that ends with an HTTP status from here up loaded the server's
// error page: it failed, though the network did not.
inline constexpr int kFirstHttpErrorStatus = 400;

// Maps a browser network error text ("net::ERR_CONNECTION_REFUSED") to its
// web error status; unknown texts give kStatusUnknown.
int WebErrorStatusFromNetError(std::string_view errorText);

}  // namespace kestru::webview
