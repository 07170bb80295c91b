#include "internal/acme/keys.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "internal/crypto/openssl_error.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme {
namespace {

EVP_PKEY* pkeyOf(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

std::shared_ptr<void> own(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

errs::Error opensslError(std::string_view what) { return errs::Newf("{}: {}", what, crypto::OpenSSLErrorText()); }

// A big-number parameter of the key as bytes; `width` > 0 pads to that many bytes.
errs::Result<std::string> bnParam(EVP_PKEY* key, const char* name, int width) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return opensslError("public key");
  std::string out(width > 0 ? static_cast<std::size_t>(width) : static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  const int n = width > 0 ? BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width)
                          : BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  if (n < 0) return opensslError("public key");
  return out;
}

std::string b64(std::string_view bytes) { return text::EncodeBase64(bytes, text::Base64::RawURL); }

}  // namespace

errs::Result<PrivateKey> PrivateKey::Generate(KeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::EC256: key = EVP_EC_gen("P-256"); break;
    case KeyType::EC384: key = EVP_EC_gen("P-384"); break;
    case KeyType::RSA2048: key = EVP_RSA_gen(2048); break;
    case KeyType::RSA3072: key = EVP_RSA_gen(3072); break;
    case KeyType::RSA4096: key = EVP_RSA_gen(4096); break;
    case KeyType::RSA8192: key = EVP_RSA_gen(8192); break;
  }
  if (key == nullptr) return opensslError("key generation");
  return Wrap(own(key));
}

errs::Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return opensslError("private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return opensslError("no private key in PEM");
  return Wrap(own(key));
}

errs::Result<PrivateKey> PrivateKey::Wrap(std::shared_ptr<void> handle) {
  PrivateKey k(std::move(handle));
  EVP_PKEY* key = pkeyOf(k.key_);
  json::Writer w;
  if (EVP_PKEY_is_a(key, "EC")) {
    const int bits = EVP_PKEY_get_bits(key);
    if (bits != 256 && bits != 384) return errs::Newf("unsupported EC key of {} bits", bits);
    const int width = bits / 8;
    auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, width);
    VYR_TRY(x);
    auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, width);
    VYR_TRY(y);
    w.beginObject()
        .member("crv", bits == 256 ? "P-256" : "P-384")
        .member("kty", "EC")
        .member("x", b64(*x))
        .member("y", b64(*y))
        .endObject();
    k.alg_ = bits == 256 ? "ES256" : "ES384";
  } else if (EVP_PKEY_is_a(key, "RSA")) {
    auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    VYR_TRY(n);
    auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    VYR_TRY(e);
    w.beginObject().member("e", b64(*e)).member("kty", "RSA").member("n", b64(*n)).endObject();
    k.alg_ = "RS256";
  } else {
    return errs::New("unsupported key type (EC P-256, P-384 or RSA expected)");
  }
  k.jwk_ = w.take();
  return k;
}

errs::Result<std::string> PrivateKey::toPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), pkeyOf(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("private key PEM");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string PrivateKey::thumbprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(jwk_.data(), jwk_.size(), md, &len, EVP_sha256(), nullptr);
  return b64(std::string_view(reinterpret_cast<const char*>(md), len));
}

errs::Result<std::string> PrivateKey::sign(std::string_view data) const {
  EVP_PKEY* key = pkeyOf(key_);
  const EVP_MD* md = alg_ == "ES384" ? EVP_sha384() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return opensslError("signature");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return opensslError("signature");
  }
  sig.resize(len);
  if (alg_ == "RS256") return sig;

  // JWS wants the two EC integers side by side at the curve's width, not OpenSSL's DER.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> ec(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())),
                                                           ECDSA_SIG_free);
  if (!ec) return opensslError("signature");
  const int width = alg_ == "ES384" ? 48 : 32;
  std::string raw(static_cast<std::size_t>(2 * width), '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(ec.get()), out, width) != width ||
      BN_bn2binpad(ECDSA_SIG_get0_s(ec.get()), out + width, width) != width) {
    return opensslError("signature");
  }
  return raw;
}

}  // namespace vyr::acme
