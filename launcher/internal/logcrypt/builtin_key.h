#pragma once

#include <string_view>

namespace kestru::logcrypt {

// The RSA public key (XML form) that log files are encrypted for, chosen at
// build time by the KESTRU_LOG_PUBLIC_KEY setting.
std::string_view BuiltinPublicKeyXML();

// The development key's private half ships with the sources, so logs written
// for it are readable by anyone: a build with it is not one for users.
bool UsingDevelopmentKey();
bool IsDevelopmentKey(std::string_view publicKeyXml);

}  // namespace kestru::logcrypt
