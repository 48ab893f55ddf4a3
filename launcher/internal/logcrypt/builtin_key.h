#pragma once

#include <string_view>

namespace kestru::logcrypt {

// The RSA public key (XML form) that log files are encrypted for, chosen at
// build time by the KESTRU_LOG_PUBLIC_KEY setting.
std::string_view BuiltinPublicKeyXML();

}  // namespace kestru::logcrypt
