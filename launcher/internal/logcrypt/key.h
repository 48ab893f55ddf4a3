#pragma once

// RSA keys for the encrypted log: the public key that writers wrap each
// file's AES key with, and the private key that reads files back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::logcrypt {

// Big integers are held as big-endian unsigned bytes.
struct PublicKey {
  std::vector<std::uint8_t> n;  // modulus
  std::vector<std::uint8_t> e;  // public exponent
};

struct PrivateKey {
  std::vector<std::uint8_t> n;  // modulus
  std::vector<std::uint8_t> d;  // private exponent
};

// <RSAKeyValue><Modulus>base64</Modulus><Exponent>base64</Exponent></RSAKeyValue>
std::expected<PublicKey, std::string> ParsePublicKeyXML(std::string_view xml);

// The XML form above (standard base64, no white space).
std::string PublicKeyXML(const PublicKey& key);

// A PEM private key (PKCS #1 or PKCS #8), or the XML form with Modulus and D.
std::expected<PrivateKey, std::string> ParsePrivateKey(std::string_view text);

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
  std::string privatePem;  // PKCS #8
};

// A fresh key pair with public exponent 65537.
std::expected<KeyPair, std::string> GenerateKeyPair(int bits);

}  // namespace kestru::logcrypt
