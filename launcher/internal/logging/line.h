#pragma once

// One record as one log line:
//   2025-03-14 08:15:02.047 +01:00 [WRN] support logs not sent err=EOF\r\n
// Local time with milliseconds and zone offset, the level tag, the message,
// then key=value for every attribute.
//
// Every record stays on one line: messages and keys that hold a line break
// or another control character are written quoted with escapes, and values
// are quoted when they hold a space, a tab, a double quote or such a
// character. Values of attributes whose key names a secret are replaced.

#include <chrono>
#include <string>
#include <string_view>

#include "launcher/internal/logging/logger.h"

namespace kestru::logging {

std::string FormatLine(const Record& record);

// "ERR" from level 8, "WRN" from 4, "INF" from 0, "DBG" below.
std::string_view LevelTag(Level level);

// "YYYY-MM-DD hh:mm:ss.fff ±hh:mm" in the local time zone.
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

// Whether the value of an attribute with this key is a secret. The key's
// last dotted segment, lower-cased without "_", "-" and spaces, names one
// when it contains password, passwd, passphrase, secret, token, credential,
// authorization, cookie, apikey or privatekey; when it ends in "key" (apiKey,
// mpKey, licenseKey, key itself) except publickey and hotkey; or when it is
// pwd, pass or auth.
bool IsSecretKey(std::string_view key);

inline constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace kestru::logging
