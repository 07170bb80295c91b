#pragma once
// The HAProxy driver: a proxy node reached through its Data Plane API v3. Configuration
// changes (a backend with its rules and servers, a bind) run in one configuration
// transaction each; map entries, storage files and server states are runtime changes that
// need none. Only backends, certificates and general files whose names begin with "vyr_"
// are touched.

#include <string_view>

#include "internal/drivers/drivers.hpp"
#include "internal/drivers/http/client.hpp"

namespace vyr::drivers::haproxy {

class HAProxy final : public ProxyDriver {
 public:
  // `decodes`: what its decoded answers count with (see http::AnswerDecodes); nullptr, nothing.
  HAProxy(std::string_view endpointURL, std::string_view userName, std::string_view password, bool tlsVerify,
          http::AnswerDecodes* decodes = nullptr);

  errs::Error ApplyBackend(const Context& ctx, const Backend& backend) override;
  errs::Error ApplyBind(const Context& ctx, std::string_view frontend, const Bind& bind) override;
  errs::Result<std::vector<Backend>> Backends(const Context& ctx) override;
  errs::Error DiscardStaleTransactions(const Context& ctx) override;
  void NoteTransactionsIn(TransactionLedger& ledger) override { ledger_ = &ledger; }
  errs::Error DiscardTransaction(const Context& ctx, std::string_view id) override;
  errs::Result<std::vector<Bind>> Binds(const Context& ctx, std::string_view frontend) override;
  errs::Result<std::vector<CertificateInfo>> Certificates(const Context& ctx) override;
  errs::Error DeleteBackend(const Context& ctx, std::string_view name) override;
  errs::Error DeleteBind(const Context& ctx, std::string_view frontend, std::string_view name) override;
  errs::Error DeleteCertificate(const Context& ctx, std::string_view storageName) override;
  errs::Error DeleteGeneralFile(const Context& ctx, std::string_view storageName) override;
  errs::Error DeleteMapEntry(const Context& ctx, std::string_view map, std::string_view key) override;
  errs::Error DeleteRoute(const Context& ctx, std::string_view host) override;
  errs::Result<std::vector<std::string>> GeneralFiles(const Context& ctx) override;
  errs::Result<std::vector<Route>> MapEntries(const Context& ctx, std::string_view map) override;
  errs::Result<std::vector<BackendStat>> NativeStats(const Context& ctx) override;
  errs::Result<ProxyInfo> Probe(const Context& ctx) override;
  errs::Result<std::vector<Route>> Routes(const Context& ctx) override;
  errs::Error SetCertificate(const Context& ctx, std::string_view storageName, std::string_view pem) override;
  errs::Error SetGeneralFile(const Context& ctx, std::string_view storageName, std::string_view content) override;
  errs::Error SetMapEntry(const Context& ctx, std::string_view map, std::string_view key,
                          std::string_view value) override;
  errs::Error SetRoute(const Context& ctx, const Route& route) override;
  errs::Error SetServerState(const Context& ctx, std::string_view backend, std::string_view server,
                             std::string_view state) override;

 private:
  http::HTTPClient client_;
  TransactionLedger* ledger_ = nullptr;  // where opened transactions are noted; may be absent
};

}  // namespace vyr::drivers::haproxy
