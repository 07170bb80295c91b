/*
 * Passes driver calls straight to a mock held by reference and adds no checks, state or results of
 * its own. ForwardingFactories builds the pair of callables that code under test takes as its
 * DriverFactories. Each call of one makes a new adapter, while the mock stays with the test and
 * keeps its expectations and call counts after that adapter is destroyed. The mocks must therefore
 * outlive the factories and the drivers made from them.
 */
#pragma once
// Test doubles around node drivers: every driver a factory makes hands its calls to one
// gmock double, so that a test can set expectations once for drivers made afresh per use.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/services/node_access.hpp"
#include "internal/drivers/drivers_test_support.hpp"

namespace vyr::core::services::testing {

using lifecycle::Context;

// Not final, unlike DNSForward, so a test can derive from it, override one call and let the others
// go on to the mock.
class ProxyForward : public drivers::ProxyDriver {
 public:
  // Binds the mock without copying it, so two adapters built on one mock count towards the same
  // expectations.
  explicit ProxyForward(drivers::MockProxyDriver& m) : m_(m) {}
  errs::Error ApplyBackend(const Context& c, const drivers::Backend& b) override { return m_.ApplyBackend(c, b); }
  // The views are handed on as they come. A mock action that keeps a name beyond the call has to
  // copy it into a string.
  errs::Error ApplyBind(const Context& c, std::string_view f, const drivers::Bind& b) override {
    return m_.ApplyBind(c, f, b);
  }
  errs::Result<std::vector<drivers::Backend>> Backends(const Context& c) override { return m_.Backends(c); }
  errs::Result<std::vector<drivers::Bind>> Binds(const Context& c, std::string_view f) override {
    return m_.Binds(c, f);
  }
  errs::Result<std::vector<drivers::CertificateInfo>> Certificates(const Context& c) override {
    return m_.Certificates(c);
  }
  errs::Error DeleteBackend(const Context& c, std::string_view n) override { return m_.DeleteBackend(c, n); }
  errs::Error DeleteBind(const Context& c, std::string_view f, std::string_view n) override {
    return m_.DeleteBind(c, f, n);
  }
  errs::Error DeleteCertificate(const Context& c, std::string_view n) override { return m_.DeleteCertificate(c, n); }
  errs::Error DeleteGeneralFile(const Context& c, std::string_view n) override { return m_.DeleteGeneralFile(c, n); }
  errs::Error DeleteMapEntry(const Context& c, std::string_view m, std::string_view k) override {
    return m_.DeleteMapEntry(c, m, k);
  }
  errs::Error DeleteRoute(const Context& c, std::string_view h) override { return m_.DeleteRoute(c, h); }
  errs::Result<std::vector<std::string>> GeneralFiles(const Context& c) override { return m_.GeneralFiles(c); }
  errs::Result<std::vector<drivers::Route>> MapEntries(const Context& c, std::string_view m) override {
    return m_.MapEntries(c, m);
  }
  errs::Result<std::vector<drivers::BackendStat>> NativeStats(const Context& c) override { return m_.NativeStats(c); }
  errs::Result<drivers::ProxyInfo> Probe(const Context& c) override { return m_.Probe(c); }
  errs::Result<std::vector<drivers::Route>> Routes(const Context& c) override { return m_.Routes(c); }
  errs::Error SetCertificate(const Context& c, std::string_view n, std::string_view p) override {
    return m_.SetCertificate(c, n, p);
  }
  errs::Error SetGeneralFile(const Context& c, std::string_view n, std::string_view p) override {
    return m_.SetGeneralFile(c, n, p);
  }
  errs::Error SetMapEntry(const Context& c, std::string_view m, std::string_view k, std::string_view v) override {
    return m_.SetMapEntry(c, m, k, v);
  }
  errs::Error SetRoute(const Context& c, const drivers::Route& r) override { return m_.SetRoute(c, r); }
  errs::Error SetServerState(const Context& c, std::string_view b, std::string_view s, std::string_view st) override {
    return m_.SetServerState(c, b, s, st);
  }
  // The ledger goes through by reference, so an action set on the mock works on the caller's own
  // ledger. The adapter itself notes nothing.
  void NoteTransactionsIn(drivers::TransactionLedger& l) override { m_.NoteTransactionsIn(l); }
  errs::Error DiscardTransaction(const Context& c, std::string_view id) override {
    return m_.DiscardTransaction(c, id);
  }

 private:
  // Not owned: destroying the adapter leaves the mock and its expectations as they are.
  drivers::MockProxyDriver& m_;
};

class DNSForward final : public drivers::DNSDriver {
 public:
  explicit DNSForward(drivers::MockDNSDriver& m) : m_(m) {}
  errs::Error DeleteRecordSet(const Context& c, std::string_view n, std::string_view t) override {
    return m_.DeleteRecordSet(c, n, t);
  }
  errs::Error DeleteRecordValues(const Context& c, std::string_view n, std::string_view t,
                                 const std::vector<std::string>& v) override {
    return m_.DeleteRecordValues(c, n, t, v);
  }
  errs::Result<drivers::DNSInfo> Probe(const Context& c) override { return m_.Probe(c); }
  errs::Result<std::vector<drivers::Record>> Records(const Context& c) override { return m_.Records(c); }
  errs::Error SetRecordSet(const Context& c, const drivers::RecordSet& s) override { return m_.SetRecordSet(c, s); }

 private:
  // Same lifetime rule as in ProxyForward: the mock has to exist until the last adapter is gone.
  drivers::MockDNSDriver& m_;
};

// Factories whose drivers forward to the two mocks.
inline DriverFactories ForwardingFactories(drivers::MockProxyDriver& proxy, drivers::MockDNSDriver& dns) {
  // The connection arguments are dropped, so the mocks cannot tell which type, endpoint or account
  // a driver was asked for. A test of those values, or of a factory that fails, needs a factory of
  // its own.
  return {[&proxy](std::string_view, std::string_view, std::string_view, std::string_view,
                   bool) -> errs::Result<std::unique_ptr<drivers::ProxyDriver>> {
            // Converted to the base pointer here, which leaves the return statement only the wrap
            // into Result.
            return std::unique_ptr<drivers::ProxyDriver>(std::make_unique<ProxyForward>(proxy));
          },
          [&dns](std::string_view, std::string_view, std::string_view, std::string_view,
                 bool) -> errs::Result<std::unique_ptr<drivers::DNSDriver>> {
            // Second in the list because DriverFactories is filled by position: the proxy factory,
            // then the DNS factory.
            return std::unique_ptr<drivers::DNSDriver>(std::make_unique<DNSForward>(dns));
          }};
}

}  // namespace vyr::core::services::testing
