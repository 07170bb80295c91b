#include "internal/core/certificates/engine.hpp"

#include <openssl/pem.h>

#include <mutex>

#include "internal/acme/problem.hpp"
#include "internal/acme/renewal_info.hpp"
#include "internal/core/certificates/openssl_handles.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/drivers/http/url.hpp"
#include "internal/i18n/error.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/quote.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::core::certificates {
namespace {

using domain::Time;

constexpr std::size_t kMaxLookupBody = 1024 * 1024;

// Every ACME order of the process runs under this lock: one conversation at a time, so that a
// CA's rate limits and the proxy nodes' challenge maps see one order at a time.
std::mutex& OrderLock() {
  static std::mutex m;
  return m;
}

// The HTTP-01 answers of one order, published on one proxy node.
class HTTP01Provider final : public acme::HTTP01Solver {
 public:
  HTTP01Provider(ChallengeStore& store, std::uint64_t nodeID) : store_(store), nodeID_(nodeID) {}
  errs::Error Present(const lifecycle::Context& ctx, std::string_view, std::string_view token,
                      std::string_view keyAuthorization) override {
    return store_.PutChallenge(ctx, nodeID_, token, keyAuthorization);
  }
  // The client hands in a context of its own that outlives the order's.
  errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view, std::string_view token,
                      std::string_view) override {
    return store_.DeleteChallenge(ctx, nodeID_, token);
  }

 private:
  ChallengeStore& store_;
  std::uint64_t nodeID_;
};

// The DNS-01 answers of one order, written through a DNS provider's API.
class DNS01Provider final : public acme::DNS01Solver {
 public:
  explicit DNS01Provider(std::unique_ptr<acme::providers::DNSProvider> provider) : provider_(std::move(provider)) {}
  errs::Error Present(const lifecycle::Context& ctx, std::string_view, std::string_view fqdn,
                      std::string_view value) override {
    return provider_->Present(ctx, fqdn, value);
  }
  errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view, std::string_view fqdn,
                      std::string_view value) override {
    return provider_->CleanUp(ctx, fqdn, value);
  }

 private:
  std::unique_ptr<acme::providers::DNSProvider> provider_;
};

errs::Result<std::string> LeafPEM(const ParsedCertificate& leaf) {
  detail::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), const_cast<X509*>(leaf.x509())) != 1) {
    return errs::New("certificate cannot be written as PEM");
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A JSON object of texts, or the reason it is none.
errs::Result<acme::providers::Variables> DecodeVariables(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return errs::New("not a JSON object");
  acme::providers::Variables out;
  for (const auto& [name, value] : doc->items()) {
    if (!value.is_string()) return errs::Newf("value of {} is not a text", text::Quote(name));
    out[name] = value.get<std::string>();
  }
  return out;
}

errs::Result<std::vector<std::string>> DecodeDomains(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_array()) return errs::New("not a JSON list");
  std::vector<std::string> out;
  for (const auto& d : *doc) {
    if (!d.is_string()) return errs::New("not a list of texts");
    out.push_back(d.get<std::string>());
  }
  return out;
}

}  // namespace

acme::KeyType CertificateKeyType(std::string_view keyType) {
  if (keyType == "ec256") return acme::KeyType::EC256;
  if (keyType == "ec384") return acme::KeyType::EC384;
  if (keyType == "rsa4096") return acme::KeyType::RSA4096;
  if (keyType == "rsa8192") return acme::KeyType::RSA8192;
  return acme::KeyType::RSA2048;
}

Time TwoThirds(Time notBefore, Time notAfter) {
  const __int128 nb = std::chrono::duration_cast<std::chrono::nanoseconds>(notBefore.time_since_epoch()).count();
  const __int128 na = std::chrono::duration_cast<std::chrono::nanoseconds>(notAfter.time_since_epoch()).count();
  const __int128 at = nb + (na - nb) * 2 / 3;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(at))));
}

std::string EncodeRegistration(const acme::Registration& reg) {
  json::Writer w;
  w.beginObject().member("uri", reg.accountURL).member("status", reg.status).member("body", reg.body).endObject();
  return w.take();
}

errs::Result<acme::Registration> DecodeRegistration(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return errs::New("not a JSON object");
  acme::Registration reg;
  VYR_TRY(json::Read(*doc, "uri", reg.accountURL));
  VYR_TRY(json::Read(*doc, "status", reg.status));
  VYR_TRY(json::Read(*doc, "body", reg.body));
  if (reg.accountURL.empty()) return errs::New("no account URL");
  return reg;
}

errs::Result<std::optional<Time>> QueryARIWindow(const lifecycle::Context& ctx, std::string_view directoryURL,
                                                 const ParsedCertificate& leaf) {
  const drivers::http::HTTPClient http("", "", "", true);
  auto dir = http.send(ctx, "GET", directoryURL, std::nullopt, std::nullopt);
  if (!dir.ok()) return errs::Errorf(dir.error(), "acme directory: {}", dir.error().text());
  if (dir->status != 200) return errs::Newf("acme directory: HTTP {}", dir->status);
  if (dir->body.size() > kMaxLookupBody) return errs::New("acme directory is unreadable: longer than 1 MiB");
  auto doc = json::Parse(dir->body);
  if (!doc.ok()) return errs::Errorf(doc.error(), "acme directory is unreadable: {}", doc.error().text());
  if (!doc->is_object()) return errs::New("acme directory is unreadable: not a JSON object");
  const json::Value* info = json::Find(*doc, "renewalInfo");
  if (info == nullptr || !info->is_string() || info->get<std::string>().empty()) return std::optional<Time>();

  auto pem = LeafPEM(leaf);
  VYR_TRY(pem);
  auto id = acme::CertID(*pem);
  VYR_TRY(id);
  const std::string url = drivers::http::TrimTrailingSlashes(info->get<std::string>()) + "/" + *id;
  auto answer = http.send(ctx, "GET", url, std::nullopt, std::nullopt);
  if (!answer.ok()) return errs::Errorf(answer.error(), "ari-abfrage: {}", answer.error().text());
  if (answer->status != 200) return errs::Newf("ari-abfrage: HTTP {}", answer->status);
  if (answer->body.size() > kMaxLookupBody) return errs::New("ari response is unreadable: longer than 1 MiB");
  auto body = json::Parse(answer->body);
  if (!body.ok()) return errs::Errorf(body.error(), "ari response is unreadable: {}", body.error().text());
  const json::Value* window = body->is_object() ? json::Find(*body, "suggestedWindow") : nullptr;
  const json::Value* start = window != nullptr && window->is_object() ? json::Find(*window, "start") : nullptr;
  if (start == nullptr || start->is_null()) return std::optional<Time>();
  if (!start->is_string()) return errs::New("ari response is unreadable: start is not a time");
  auto at = text::ParseRFC3339(start->get<std::string>());
  if (!at) return errs::New("ari response is unreadable: start is not a time");
  return std::optional<Time>(*at);
}

Engine::Engine(EngineDeps deps)
    : certs_(std::move(deps.certs)),
      accounts_(std::move(deps.accounts)),
      provider_(std::move(deps.provider)),
      box_(deps.box ? std::move(*deps.box) : (errs::Panic("certificates: EngineDeps.box is required"), *deps.box)),
      challenges_(deps.challenges),
      now_(deps.now ? std::move(deps.now) : [] { return std::chrono::system_clock::now(); }),
      order_(std::move(deps.order)),
      ariWindow_(deps.ariWindow ? std::move(deps.ariWindow) : ARIWindowFunc(QueryARIWindow)),
      dnsProviders_(deps.dnsProviders ? std::move(deps.dnsProviders) : DNSProviderFactory(acme::providers::New)),
      providerEndpoints_(deps.providerEndpoints ? std::move(*deps.providerEndpoints)
                                                : acme::providers::EndpointsFromEnvironment()),
      logger_(deps.logger ? std::move(deps.logger) : logging::Default()),
      orderDeadline_(deps.orderDeadline) {
  if (!order_) order_ = [this](const lifecycle::Context& ctx, const Job& job) { return OrderACME(ctx, job); };
}

errs::Result<std::string> Engine::EncryptKey(std::string_view keyPEM) const { return box_.Seal(keyPEM); }
errs::Result<std::string> Engine::open(std::string_view sealed) const { return box_.Open(sealed); }

errs::Error Engine::fail(domain::Certificate& row, const errs::Error& err) {
  row.Status = "error";
  row.LastError = i18n::Store(err);
  VYR_TRY(certs_->Update(row));
  return err;
}

errs::Error Engine::Order(const lifecycle::Context& ctx, std::uint64_t id) {
  auto row = certs_->FindByID(id);
  VYR_TRY(row);
  if (row->Source != "acme")
    return errs::Newf("certificate {} is an upload and is not ordered", text::Quote(row->Name));
  auto job = BuildJob(*row);
  if (!job.ok()) return fail(*row, job.error());
  auto result = order_(ctx, *job);
  // A stop is no failure of the order: the row stays as it was (still due, or still pending).
  if (!result.ok() && ctx.done()) return result.error();
  if (!result.ok()) return fail(*row, result.error());
  if (!result->AccountKeyPEM.empty()) {
    // The CA has issued already: the certificate is kept, and the next order registers anew.
    if (errs::Error saved = saveAccount(row->ACMEAccountID, *result); !saved.ok()) {
      logger_->warn("new ACME account not stored", {{"certificate", row->Name}, {"error", saved}});
    }
  }
  auto leaf = ParseLeaf(result->CertPEM);
  if (!leaf.ok()) return fail(*row, leaf.error());
  auto sealedKey = box_.Seal(result->KeyPEM);
  VYR_TRY(sealedKey);

  row->CertPEM = result->CertPEM;
  row->PrivateKeyPEM = std::move(*sealedKey);
  row->Fingerprint = Fingerprint(result->CertPEM, result->KeyPEM);
  row->SerialNumber = leaf->SerialNumber();
  row->NotBefore = leaf->NotBefore();
  row->NotAfter = leaf->NotAfter();
  row->Status = "active";
  row->LastError.clear();
  row->RenewAfter = ComputeRenewAfter(ctx, job->DirectoryURL, *leaf);
  return certs_->Update(*row);
}

errs::Result<Job> Engine::BuildJob(const domain::Certificate& row) {
  if (!row.ACMEAccountID) return errs::Newf("certificate {} has no ACME account", text::Quote(row.Name));
  auto account = accounts_->FindByID(*row.ACMEAccountID);
  if (!account.ok()) return errs::Errorf(account.error(), "acme-konto: {}", account.error().text());
  auto domains = DecodeDomains(row.Domains);
  if (!domains.ok()) {
    return errs::Errorf(domains.error(), "domains of {} are unreadable: {}", text::Quote(row.Name),
                        domains.error().text());
  }
  Job job;
  job.DirectoryURL = account->DirectoryURL;
  job.Email = account->Email;
  job.Domains = std::move(*domains);
  job.KeyType = row.KeyType;
  job.Profile = row.Profile;
  job.LifetimeDays = row.LifetimeDays;
  if (!account->EABKid.empty()) {
    if (!account->EABHMAC.empty()) {
      auto hmac = box_.Open(account->EABHMAC);
      if (!hmac.ok()) return errs::Errorf(hmac.error(), "eab-geheimnis: {}", hmac.error().text());
      job.EABHMAC = std::move(*hmac);
    }
    job.EABKid = account->EABKid;
  }
  if (account->Registered()) {
    auto key = box_.Open(account->AccountKeyPEM);
    if (!key.ok()) return errs::Errorf(key.error(), "account key: {}", key.error().text());
    auto reg = box_.Open(account->RegistrationJSON);
    if (!reg.ok()) return errs::Errorf(reg.error(), "registrierung: {}", reg.error().text());
    auto decoded = DecodeRegistration(*reg);
    if (!decoded.ok()) return errs::Errorf(decoded.error(), "registration is unreadable: {}", decoded.error().text());
    job.AccountKeyPEM = std::move(*key);
    job.Registration = std::move(*decoded);
  }
  VYR_TRY(addChallenge(job, row));
  if (!row.CertPEM.empty() && ParseLeaf(row.CertPEM).ok()) {
    if (auto id = acme::CertID(row.CertPEM); id.ok()) job.ReplacesCertID = std::move(*id);
  }
  return job;
}

errs::Error Engine::addChallenge(Job& job, const domain::Certificate& row) {
  if (row.Challenge == "http") {
    if (!row.HTTPProxyNodeID) {
      return errs::Newf("certificate {} has no proxy for the http challenge", text::Quote(row.Name));
    }
    job.Challenge = "http";
    job.HTTPNodeID = *row.HTTPProxyNodeID;
    return {};
  }
  if (!row.DNSProviderCredentialID) return errs::Newf("certificate {} has no DNS provider", text::Quote(row.Name));
  auto credential = provider_->FindByID(*row.DNSProviderCredentialID);
  if (!credential.ok()) return errs::Errorf(credential.error(), "dns-provider: {}", credential.error().text());
  std::string values;
  if (!credential->Values.empty()) {
    auto opened = box_.Open(credential->Values);
    if (!opened.ok()) return errs::Errorf(opened.error(), "provider-zugangsdaten: {}", opened.error().text());
    values = std::move(*opened);
  }
  auto decoded = DecodeVariables(values);
  if (!decoded.ok()) {
    return errs::Errorf(decoded.error(), "provider credentials are unreadable: {}", decoded.error().text());
  }
  job.Challenge = "dns";
  job.ProviderName = credential->Provider;
  job.ProviderValues = acme::providers::OrderVariables(*decoded, providerEndpoints_);
  return {};
}

errs::Error Engine::saveAccount(std::optional<std::uint64_t> accountID, const OrderResult& result) {
  if (!accountID) return errs::New("certificate without account");
  auto account = accounts_->FindByID(*accountID);
  VYR_TRY(account);
  auto key = box_.Seal(result.AccountKeyPEM);
  VYR_TRY(key);
  auto reg = box_.Seal(result.Registration ? EncodeRegistration(*result.Registration) : std::string("null"));
  VYR_TRY(reg);
  account->AccountKeyPEM = std::move(*key);
  account->RegistrationJSON = std::move(*reg);
  return accounts_->Update(*account);
}

errs::Result<OrderResult> Engine::OrderACME(const lifecycle::Context& parent, const Job& job) {
  std::lock_guard lock(OrderLock());
  // Stopped while waiting for the lock: no conversation is started.
  if (parent.done()) return parent.err();
  // The deadline starts here: time spent waiting for the lock is not the order's.
  const lifecycle::Context ctx = lifecycle::Context::WithTimeout(parent, orderDeadline_);

  std::optional<acme::PrivateKey> accountKey;
  if (!job.AccountKeyPEM.empty()) {
    auto parsed = acme::PrivateKey::FromPEM(job.AccountKeyPEM);
    if (!parsed.ok()) return errs::Errorf(parsed.error(), "account key is unreadable: {}", parsed.error().text());
    accountKey = std::move(*parsed);
  } else {
    auto made = acme::PrivateKey::Generate(acme::KeyType::EC256);
    VYR_TRY(made);
    accountKey = std::move(*made);
  }
  std::optional<acme::Registration> registration = job.Registration;
  const bool newAccount = job.AccountKeyPEM.empty();

  auto client = acme::Client::Open(ctx, job.DirectoryURL, std::move(*accountKey),
                                   registration ? registration->accountURL : std::string());
  if (!client.ok()) return errs::Errorf(client.error(), "acme-client: {}", client.error().text());

  // The solver; the DNS-provider variables live in the overlay until `restore` runs, on
  // every way out of this function.
  std::unique_ptr<acme::HTTP01Solver> http;
  std::unique_ptr<acme::DNS01Solver> dns;
  VariableOverlay::Restore restore;
  if (job.Challenge == "http") {
    if (challenges_ == nullptr) return errs::New("http challenge is not available");
    http = std::make_unique<HTTP01Provider>(*challenges_, job.HTTPNodeID);
  } else {
    restore = overlay_.Set(job.ProviderValues);
    // The registry words its errors "dns-provider "<code>": <cause>" itself.
    auto provider = dnsProviders_(job.ProviderName, overlay_.Snapshot());
    if (!provider.ok()) {
      restore.run();
      return provider.error();
    }
    dns = std::make_unique<DNS01Provider>(std::move(*provider));
  }

  if (!registration) {
    acme::AccountRequest request;
    if (!job.Email.empty()) request.contact.push_back("mailto:" + job.Email);
    request.termsOfServiceAgreed = true;
    request.eabKid = job.EABKid;
    request.eabHMACKey = job.EABHMAC;
    auto reg = client->Register(ctx, request);
    VYR_TRY(reg);
    registration = std::move(*reg);
  }

  auto certKey = acme::PrivateKey::Generate(CertificateKeyType(job.KeyType));
  if (!certKey.ok()) return errs::Errorf(certKey.error(), "bestellung: {}", certKey.error().text());
  acme::CertificateRequest request;
  request.order.domains = job.Domains;
  if (job.LifetimeDays > 0) request.order.notAfter = now_() + std::chrono::hours(24 * job.LifetimeDays);
  request.order.profile = job.Profile;
  // A CA without renewal information does not know the identifier and may refuse it.
  if (!client->directory().renewalInfo.empty()) request.order.replaces = job.ReplacesCertID;
  request.certificateKey = &*certKey;
  request.solvers.http = http.get();
  request.solvers.dns = dns.get();
  auto issued = client->Obtain(ctx, request);
  if (!issued.ok() && !request.order.replaces.empty() && acme::IsProblem(issued.error(), "alreadyReplaced")) {
    // The held certificate was renewed elsewhere already: this one replaces nothing.
    request.order.replaces.clear();
    issued = client->Obtain(ctx, request);
  }
  if (!issued.ok()) return errs::Errorf(issued.error(), "bestellung: {}", issued.error().text());
  if (!issued->cleanUpError.ok()) logger_->warn("challenge answer not withdrawn", {{"error", issued->cleanUpError}});

  OrderResult result;
  result.CertPEM = std::move(issued->pem);
  auto keyPEM = certKey->toPEM();
  VYR_TRY(keyPEM);
  result.KeyPEM = std::move(*keyPEM);
  if (newAccount) {
    auto accountPEM = client->accountKey().toPEM();
    VYR_TRY(accountPEM);
    result.AccountKeyPEM = std::move(*accountPEM);
    result.Registration = std::move(registration);
  }
  restore.run();
  return result;
}

errs::Result<std::vector<domain::Certificate>> Engine::Due() {
  auto all = certs_->FindAll();
  VYR_TRY(all);
  const Time now = now_();
  std::vector<domain::Certificate> due;
  for (auto& c : *all) {
    if (c.Source != "acme" || !c.AutoRenew || !c.RenewAfter || *c.RenewAfter > now) continue;
    if (c.NotAfter && *c.NotAfter < now) continue;
    due.push_back(std::move(c));
  }
  return due;
}

Time Engine::ComputeRenewAfter(const lifecycle::Context& ctx, std::string_view directoryURL,
                               const ParsedCertificate& leaf) {
  auto window = ariWindow_(ctx, directoryURL, leaf);
  if (window.ok() && window->has_value()) return **window;
  return TwoThirds(leaf.NotBefore(), leaf.NotAfter());
}

}  // namespace vyr::core::certificates
