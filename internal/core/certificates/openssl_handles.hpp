#pragma once
// Owning handles of the OpenSSL objects this folder uses (implementation files only).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace vyr::core::certificates::detail {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

// One PEM block: its type and decoded bytes.
struct PEMBlock {
  std::string type;
  std::string der;
};

// The first PEM block of the text, if any.
bool FirstPEMBlock(std::string_view text, PEMBlock& out);

// DER bytes as a parsed certificate held by a shared handle, or null.
std::shared_ptr<X509> CertificateFromDER(std::string_view der);

}  // namespace vyr::core::certificates::detail
