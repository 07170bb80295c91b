#pragma once
// ACME accounts (directory, contact, optional external account binding) and the credentials
// of DNS providers for the DNS-01 challenge, with the fixed catalogue of provider forms the
// console offers. Secrets are sealed with the box and never shown: views carry the facts
// about them (registered, the names of the stored variables), never their values.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/fields.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::services {

// Used when an account names no directory: the production directory of a public CA.
inline constexpr const char* kDefaultACMEDirectory = "https://acme-v02.api.letsencrypt.org/directory";

struct ACMEAccountInput {
  std::string Name;
  std::string DirectoryURL;
  std::string Email;
  std::string EABKid;
  std::string EABHMAC;  // empty on update: keep the stored one
};
const json::Fields& FieldsOf(const ACMEAccountInput*);

struct ACMEAccountView {
  domain::ACMEAccount Account;
  bool Registered = false;
  std::int64_t CertificateCount = 0;
};
std::string ToJSON(const ACMEAccountView& view);

class ACMEAccountService {
 public:
  ACMEAccountService(storage::repositories::ACMEAccountRepository& accounts, crypto::Box box);

  errs::Result<std::vector<ACMEAccountView>> List();
  errs::Result<domain::ACMEAccount> Get(std::uint64_t id);
  // `audit`'s entry is written with the change, in its transaction (also below).
  errs::Result<domain::ACMEAccount> Create(const ACMEAccountInput& input,
                                           const ChangeAudit<domain::ACMEAccount>& audit = {});
  // A changed directory forgets the registration, so that the next order registers anew.
  errs::Result<domain::ACMEAccount> Update(std::uint64_t id, const ACMEAccountInput& input,
                                           const ChangeAudit<domain::ACMEAccount>& audit = {});
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});

 private:
  errs::Error apply(domain::ACMEAccount& account, const ACMEAccountInput& input);

  storage::repositories::ACMEAccountRepository& accounts_;
  crypto::Box box_;
};

struct DNSProviderInput {
  std::string Name;
  std::string Provider;
  // An empty value removes the variable; names not given keep their stored values.
  std::map<std::string, std::string> Values;
};
const json::Fields& FieldsOf(const DNSProviderInput*);

struct DNSProviderView {
  domain::DNSProviderCredential Credential;
  std::optional<std::vector<std::string>> PopulatedVariables;  // names only, ascending
  std::int64_t CertificateCount = 0;
};
std::string ToJSON(const DNSProviderView& view);

struct FormField {
  std::string EnvName;
  std::string Label;
  bool Secret = false;
  bool Required = false;
};
const json::Fields& FieldsOf(const FormField*);
struct ProviderForm {
  std::string Code;
  std::string Name;
  std::vector<FormField> Fields;
};
const json::Fields& FieldsOf(const ProviderForm*);
// The six forms, in the console's order; advice only, nothing is checked against them.
const std::vector<ProviderForm>& ProviderCatalog();
std::string ToJSON(const std::vector<ProviderForm>& forms);

class DNSProviderService {
 public:
  DNSProviderService(storage::repositories::DNSProviderCredentialRepository& credentials, crypto::Box box);

  errs::Result<std::vector<DNSProviderView>> List();
  errs::Result<DNSProviderView> Get(std::uint64_t id);
  errs::Result<DNSProviderView> Create(const DNSProviderInput& input, const ChangeAudit<DNSProviderView>& audit = {});
  errs::Result<DNSProviderView> Update(std::uint64_t id, const DNSProviderInput& input,
                                       const ChangeAudit<DNSProviderView>& audit = {});
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});

 private:
  errs::Error apply(domain::DNSProviderCredential& credential, const DNSProviderInput& input, bool stored);
  errs::Result<DNSProviderView> view(domain::DNSProviderCredential credential);

  storage::repositories::DNSProviderCredentialRepository& credentials_;
  crypto::Box box_;
};

}  // namespace vyr::core::services
