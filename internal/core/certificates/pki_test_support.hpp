#pragma once
// Test certificates and keys made by the openssl command in a temporary directory, and a
// real TLS server (openssl s_server) on a free loopback port.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/process/process.hpp"

namespace vyr::core::certificates::testing {

inline constexpr const char* kOpenSSL = "/usr/bin/openssl";

class PKI {
 public:
  PKI() {
    Write(
        "ca.cnf",
        "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\npolicy=p\n"
        "default_md=sha256\nunique_subject=no\ncopy_extensions=copy\n[p]\ncommonName=optional\norganizationName=optional\n"
        "[leaf]\nbasicConstraints=critical,CA:FALSE\n");
    Write("index.txt", "");
    Write("serial", "1000\n");
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }

  // Runs openssl with `args` (no shell metacharacters beyond blanks) inside the directory.
  void OpenSSL(const std::string& args) const {
    const std::string cmd = "cd '" + dir_.string() + "' && " + kOpenSSL + " " + args + " >openssl.log 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "openssl " << args << "\n" << Read("openssl.log");
  }

  // A private key: "rsa" (PKCS #8), "rsa1" (PKCS #1), "ec" (PKCS #8), "sec1", "ed25519", "x25519".
  void Key(const std::string& name, const std::string& kind) const {
    if (kind == "rsa" || kind == "rsa1") {
      OpenSSL("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name);
      if (kind == "rsa1") OpenSSL("rsa -traditional -in " + name + " -out " + name);
    } else if (kind == "ec" || kind == "sec1") {
      OpenSSL("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name);
      if (kind == "sec1") OpenSSL("ec -in " + name + " -out " + name);
    } else {
      OpenSSL("genpkey -algorithm " + kind + " -out " + name);
    }
  }

  // A self-signed certificate for `key`; `ext` adds extensions ("-addext ..."), empty: a CA.
  void SelfSigned(const std::string& name, const std::string& key, const std::string& subject,
                  const std::string& ext = "-addext basicConstraints=critical,CA:TRUE") const {
    OpenSSL("req -x509 -new -key " + key + " -out " + name + " -subj " + subject + " -days 30 " + ext);
  }

  // A leaf for `key` issued by caCert/caKey, valid from `start` to `end` ("YYYYMMDDHHMMSSZ";
  // empty: from now for 30 days).
  void Issued(const std::string& name, const std::string& key, const std::string& subject, const std::string& caCert,
              const std::string& caKey, const std::string& start = "", const std::string& end = "",
              const std::string& ext = "") const {
    OpenSSL("req -new -key " + key + " -subj " + subject + " -out " + name + ".csr " + ext);
    std::string validity = start.empty() ? "-days 30" : "-startdate " + start + " -enddate " + end;
    OpenSSL("ca -batch -config ca.cnf -extensions leaf -notext -cert " + caCert + " -keyfile " + caKey + " -in " +
            name + ".csr -out " + name + " " + validity);
  }

  // A self-signed certificate with explicit validity, made by the CA command.
  void SelfSignedDated(const std::string& name, const std::string& key, const std::string& subject,
                       const std::string& start, const std::string& end) const {
    OpenSSL("req -new -key " + key + " -subj " + subject + " -out " + name + ".csr");
    OpenSSL("ca -batch -config ca.cnf -selfsign -notext -keyfile " + key + " -in " + name + ".csr -out " + name +
            " -startdate " + start + " -enddate " + end);
  }

 private:
  fsutil::testing::TempDir tmp_{"vyr-pki"};
  const std::filesystem::path& dir_ = tmp_.path();
};

// openssl s_server on 127.0.0.1 with a port it chose itself, presenting `cert` (and the
// certificates of `chain` after it).
class TLSServer {
 public:
  TLSServer(const PKI& pki, const std::string& cert, const std::string& key, const std::string& chain = "") {
    std::vector<std::string> args = {"s_server",     "-accept", "127.0.0.1:0", "-cert",
                                     pki.path(cert), "-key",    pki.path(key), "-www"};
    if (!chain.empty()) {
      args.push_back("-cert_chain");
      args.push_back(pki.path(chain));
    }
    process_ = std::make_unique<tests::Process>(kOpenSSL, args);
    if (!process_->waitForOutput("ACCEPT ", std::chrono::seconds(20))) {
      ADD_FAILURE() << "s_server did not start: " << process_->err();
      return;
    }
    const std::string out = process_->out();
    const auto colon = out.find(':', out.find("ACCEPT "));
    port_ = std::atoi(out.c_str() + colon + 1);
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<tests::Process> process_;
  int port_ = 0;
};

}  // namespace vyr::core::certificates::testing
