#pragma once
/// The key and certificate the server uses when no "mycert.pem" is supplied.

#include <string>

namespace net {

/// One PEM text: an unencrypted RSA 2048 private key (PKCS#8) followed by a
/// matching self-signed X.509 certificate. Generated on first use and then
/// reused for the life of the process, so that no key ships in the binary.
/// Throws std::runtime_error when OpenSSL fails.
const std::string& generated_certificate_pem();

/// A fresh key of `rsa_bits` bits and its self-signed certificate, as one
/// PEM text in the layout above. Throws std::runtime_error when OpenSSL fails.
std::string make_certificate_pem(unsigned rsa_bits);

}  // namespace net
