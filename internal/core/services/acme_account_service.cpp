/*
 * Keeps the ACME accounts and the DNS provider credentials that certificates use, and turns both
 * into JSON. In either service, Create and Update pass the input through `apply`, which checks
 * everything before it changes the record, and then store it through StoreAudited; Delete refuses
 * while certificates still use the record. The HMAC key and the DNS variables are sealed with the
 * box before they reach the database. Views of DNS credentials name the variables that are set but
 * leave out their values.
 */
#include "internal/core/services/acme_account_service.hpp"

#include "internal/acme/providers/registry.hpp"
#include "internal/core/domain/json.hpp"
#include "internal/core/services/name_rule.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/core/services/view_json.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

// The stored variables; a text that does not decode counts as none.
std::map<std::string, std::string> DecodeVariables(std::string_view text) {
  std::map<std::string, std::string> out;
  auto doc = json::Parse(text);
  if (!doc.ok() || !doc->is_object()) return out;
  for (const auto& [name, value] : doc->items()) {
    // One value that is not a string discards the whole set: {"A":"x","B":1} gives no variables at
    // all, not just A.
    if (!value.is_string()) return {};
    out[name] = value.get<std::string>();
  }
  return out;
}

}  // namespace

// The pointer is never read; its type alone picks the overload, as in the other FieldsOf
// functions. The table is built on the first call and kept, and the texts in it are the member
// names in the JSON.
const json::Fields& FieldsOf(const ACMEAccountInput*) {
  using In = ACMEAccountInput;
  static const json::Fields f = json::Describe<In>("ACMEAccountInput")
                                    .field<&In::Name>("name")
                                    .field<&In::DirectoryURL>("directory_url")
                                    .field<&In::Email>("email")
                                    .field<&In::EABKid>("eab_kid")
                                    .field<&In::EABHMAC>("eab_hmac")
                                    .done();
  return f;
}

const json::Fields& FieldsOf(const DNSProviderInput*) {
  using In = DNSProviderInput;
  static const json::Fields f = json::Describe<In>("DNSProviderInput")
                                    .field<&In::Name>("name")
                                    .field<&In::Provider>("provider")
                                    .field<&In::Values>("values")
                                    .done();
  return f;
}

// Describes one entry of ProviderForm::Fields, which the table for ProviderForm refers to.
const json::Fields& FieldsOf(const FormField*) {
  static const json::Fields f = json::Describe<FormField>("FormField")
                                    .field<&FormField::EnvName>("env_name")
                                    .field<&FormField::Label>("label")
                                    .field<&FormField::Secret>("secret")
                                    .field<&FormField::Required>("required")
                                    .done();
  return f;
}

const json::Fields& FieldsOf(const ProviderForm*) {
  static const json::Fields f = json::Describe<ProviderForm>("ProviderForm")
                                    .field<&ProviderForm::Code>("code")
                                    .field<&ProviderForm::Name>("name")
                                    .field<&ProviderForm::Fields>("fields")
                                    .done();
  return f;
}

// Adds the two values that are not columns of the account to the account's own record.
std::string ToJSON(const ACMEAccountView& v) {
  return RecordWith(v.Account, [&](json::Writer& w) {
    w.member("registered", v.Registered).member("certificate_count", v.CertificateCount);
  });
}

ACMEAccountService::ACMEAccountService(storage::repositories::ACMEAccountRepository& accounts, crypto::Box box)
    : accounts_(accounts), box_(std::move(box)) {}

// Shared by Create and Update, which are told apart by the id: 0 means the account is not stored
// yet. The checks and the sealing come first and the fields are assigned last, so after an error
// `account` is unchanged.
errs::Error ACMEAccountService::apply(domain::ACMEAccount& account, const ACMEAccountInput& in) {
  auto name = CheckName(
      in.Name, account.ID, [this](std::string_view n, std::uint64_t id) { return accounts_.ExistsByName(n, id); },
      "errors.acme_account.name_taken");
  VYR_TRY(name);
  std::string directory = text::TrimSpace(in.DirectoryURL);
  // A blank directory means the default one, which then passes through the same https check.
  if (directory.empty()) directory = kDefaultACMEDirectory;
  if (!directory.starts_with("https://")) return Invalid("errors.acme_account.directory_https");
  // External account binding needs the key id and the HMAC key together. Both may be empty, but
  // one without the other is refused.
  if (in.EABKid.empty() != in.EABHMAC.empty()) return Invalid("errors.acme_account.eab_incomplete");
  std::string sealedHMAC;
  if (!in.EABHMAC.empty()) {
    auto sealed = box_.Seal(in.EABHMAC);
    VYR_TRY(sealed);
    sealedHMAC = std::move(*sealed);
  }
  // An ACME registration and its key belong to one directory, so a stored account that moves to
  // another must register anew. This has to run before DirectoryURL is overwritten below, or the
  // two would always be equal.
  if (account.ID != 0 && directory != account.DirectoryURL) {
    account.RegistrationJSON.clear();
    account.AccountKeyPEM.clear();
  }
  account.Name = std::move(*name);
  account.DirectoryURL = std::move(directory);
  account.Email = text::TrimSpace(in.Email);
  account.EABKid = text::TrimSpace(in.EABKid);
  if (!sealedHMAC.empty()) account.EABHMAC = std::move(sealedHMAC);
  return {};
}

// Counts the certificates with one query for each account; the first count that fails ends the
// whole list with its error.
errs::Result<std::vector<ACMEAccountView>> ACMEAccountService::List() {
  auto all = accounts_.FindAll();
  VYR_TRY(all);
  std::vector<ACMEAccountView> views;
  for (auto& a : *all) {
    auto count = accounts_.CountCertificates(a.ID);
    VYR_TRY(count);
    // Read before the account is moved into the view, since the moved-from object could no longer
    // answer.
    const bool registered = a.Registered();
    views.push_back(ACMEAccountView{std::move(a), registered, *count});
  }
  return views;
}

errs::Result<domain::ACMEAccount> ACMEAccountService::Get(std::uint64_t id) { return accounts_.FindByID(id); }

errs::Result<domain::ACMEAccount> ACMEAccountService::Create(const ACMEAccountInput& input,
                                                             const ChangeAudit<domain::ACMEAccount>& audit) {
  domain::ACMEAccount account;
  VYR_TRY(apply(account, input));
  return StoreAudited(audit, [&]() -> errs::Result<domain::ACMEAccount> {
    // The name check in `apply` and this insert are separate steps, so another request can take
    // the name in between. The clash on the name column is then reported with the same message as
    // the check gives.
    VYR_TRY(TakenOnClash(accounts_.Create(account), "acme_accounts.name", "errors.acme_account.name_taken", "name",
                         account.Name));
    return account;
  });
}

// Loads the stored account first, so that `apply` can compare directories and the fields it does
// not set keep their values.
errs::Result<domain::ACMEAccount> ACMEAccountService::Update(std::uint64_t id, const ACMEAccountInput& input,
                                                             const ChangeAudit<domain::ACMEAccount>& audit) {
  auto account = accounts_.FindByID(id);
  VYR_TRY(account);
  VYR_TRY(apply(*account, input));
  return StoreAudited(audit, [&]() -> errs::Result<domain::ACMEAccount> {
    VYR_TRY(TakenOnClash(accounts_.Update(*account), "acme_accounts.name", "errors.acme_account.name_taken", "name",
                         account->Name));
    return *account;
  });
}

errs::Error ACMEAccountService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  // Looked up first, so that an unknown id gives the lookup's error before anything is counted or
  // deleted.
  VYR_TRY(accounts_.FindByID(id));
  auto count = accounts_.CountCertificates(id);
  VYR_TRY(count);
  // An account that certificates still refer to stays; the count decides.
  VYR_TRY(RefuseInUse(*count, "errors.acme_account.in_use"));
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        // The audit gets the id of the deleted row as the result; the caller needs
                        // only the error, which is taken from it at the end.
                        VYR_TRY(accounts_.Delete(id));
                        return id;
                      })
      .error();
}

// The input forms offered for known providers, built once. Each field lists the variable name, the
// label, whether it is secret and whether it is required; of these only AWS_REGION is not secret.
// The list does not limit what can be stored: DNSProviderService::apply does not consult it and
// takes other provider codes and variables as well.
const std::vector<ProviderForm>& ProviderCatalog() {
  static const std::vector<ProviderForm> forms = {
      {"cloudflare", "Cloudflare", {{"CLOUDFLARE_DNS_API_TOKEN", "API token (DNS edit)", true, true}}},
      {"route53",
       "Amazon Route 53",
       {{"AWS_ACCESS_KEY_ID", "Access Key ID", true, true},
        {"AWS_SECRET_ACCESS_KEY", "Secret Access Key", true, true},
        {"AWS_REGION", "Region (e.g. eu-central-1)", false, true}}},
      {"hetzner", "Hetzner DNS", {{"HETZNER_API_KEY", "API token", true, true}}},
      {"desec", "deSEC", {{"DESEC_TOKEN", "Token", true, true}}},
      {"digitalocean", "DigitalOcean", {{"DO_AUTH_TOKEN", "API token", true, true}}},
      {"ionos", "IONOS", {{"IONOS_API_KEY", "API key (prefix.secret)", true, true}}},
  };
  return forms;
}

std::string ToJSON(const std::vector<ProviderForm>& forms) {
  json::Writer w;
  // Goes through the codec directly, which uses the field tables above for the forms and the
  // fields within them.
  json::Codec<std::vector<ProviderForm>>::write(w, forms);
  return w.take();
}

std::string ToJSON(const DNSProviderView& v) {
  return RecordWith(v.Credential, [&](json::Writer& w) {
    w.key("populated_variables");
    // No list and an empty list are both written as null, so a client has one case to handle for a
    // credential without variables.
    if (v.PopulatedVariables && !v.PopulatedVariables->empty()) w.value(*v.PopulatedVariables);
    else w.null();
    w.member("certificate_count", v.CertificateCount);
  });
}

DNSProviderService::DNSProviderService(storage::repositories::DNSProviderCredentialRepository& credentials,
                                       crypto::Box box)
    : credentials_(credentials), box_(std::move(box)) {}

// `stored` tells whether the input is merged into the variables already sealed in `cred` or starts
// from nothing. As in the ACME service, `cred` changes only after every check and the sealing have
// succeeded.
errs::Error DNSProviderService::apply(domain::DNSProviderCredential& cred, const DNSProviderInput& in, bool stored) {
  auto name = CheckName(
      in.Name, cred.ID, [this](std::string_view n, std::uint64_t id) { return credentials_.ExistsByName(n, id); },
      "errors.dns_provider.name_taken");
  VYR_TRY(name);
  // Codes are kept in one spelling: " Route53 " becomes "route53". A blank or slash that remains
  // inside is refused below.
  std::string code = text::ToLower(text::TrimSpace(in.Provider));
  if (code.empty() || code.find_first_of(" /") != std::string::npos)
    return Invalid("errors.dns_provider.provider_required");

  std::map<std::string, std::string> vars;
  // Merging lets a client change one variable without knowing the others, whose values it never
  // gets to see. Stored A=1 and B=2 with the input A="" and C=3 give B=2 and C=3.
  if (stored && !cred.Values.empty()) {
    auto opened = box_.Open(cred.Values);
    VYR_TRY(opened);
    vars = DecodeVariables(*opened);
  }
  for (const auto& [given, value] : in.Values) {
    std::string variable = text::TrimSpace(given);
    // A row of the form left without a name is skipped, not refused.
    if (variable.empty()) continue;
    // Orders take API addresses from the process environment alone: a stored one would do
    // nothing and only mislead. Removing one left by an older version is fine.
    if (!value.empty() && acme::providers::IsEndpointVariable(variable)) {
      return Invalid("errors.dns_provider.endpoint_variable", "name", variable);
    }
    // An empty value means removal, so a variable can never be stored empty. Removing one that is
    // not there does nothing.
    if (value.empty()) vars.erase(variable);
    else vars[variable] = value;
  }
  // Checked after the merge, so an update may leave out all values and keep the stored ones, but
  // it cannot remove the last one.
  if (vars.empty()) return Invalid("errors.dns_provider.variable_required");
  json::Writer w;
  // Written as one JSON object of strings, the form that DecodeVariables reads back.
  w.value(vars);
  auto sealed = box_.Seal(w.take());
  VYR_TRY(sealed);
  cred.Name = std::move(*name);
  cred.Provider = std::move(code);
  cred.Values = std::move(*sealed);
  return {};
}

// Opens the sealed variables only to collect their names; the values stay behind in this function.
// A value that cannot be opened is an error, while one that opens but does not decode leaves the
// names unset.
errs::Result<DNSProviderView> DNSProviderService::view(domain::DNSProviderCredential cred) {
  DNSProviderView v;
  if (!cred.Values.empty()) {
    auto opened = box_.Open(cred.Values);
    VYR_TRY(opened);
    std::vector<std::string> names;
    // The map is ordered by name, so the list comes out sorted and the same on each call.
    for (const auto& [name, value] : DecodeVariables(*opened)) names.push_back(name);
    if (!names.empty()) v.PopulatedVariables = std::move(names);
  }
  auto count = credentials_.CountCertificates(cred.ID);
  VYR_TRY(count);
  v.CertificateCount = *count;
  // Moved last, because the count above still needs the id.
  v.Credential = std::move(cred);
  return v;
}

errs::Result<std::vector<DNSProviderView>> DNSProviderService::List() {
  auto all = credentials_.FindAll();
  VYR_TRY(all);
  std::vector<DNSProviderView> views;
  for (auto& c : *all) {
    // One credential that cannot be opened or counted fails the whole list rather than being left
    // out of it.
    auto v = view(std::move(c));
    VYR_TRY(v);
    views.push_back(std::move(*v));
  }
  return views;
}

errs::Result<DNSProviderView> DNSProviderService::Get(std::uint64_t id) {
  auto cred = credentials_.FindByID(id);
  VYR_TRY(cred);
  return view(std::move(*cred));
}

errs::Result<DNSProviderView> DNSProviderService::Create(const DNSProviderInput& input,
                                                         const ChangeAudit<DNSProviderView>& audit) {
  domain::DNSProviderCredential cred;
  // A new credential has no stored variables, so the input must bring at least one.
  VYR_TRY(apply(cred, input, false));
  return StoreAudited(audit, [&]() -> errs::Result<DNSProviderView> {
    VYR_TRY(TakenOnClash(credentials_.Create(cred), "dns_provider_credentials.name", "errors.dns_provider.name_taken",
                         "name", cred.Name));
    // Built after the insert and inside the callback, so the audit receives the same view as the
    // caller. `cred` is copied here because view takes its argument by value.
    return view(cred);
  });
}

errs::Result<DNSProviderView> DNSProviderService::Update(std::uint64_t id, const DNSProviderInput& input,
                                                         const ChangeAudit<DNSProviderView>& audit) {
  auto cred = credentials_.FindByID(id);
  VYR_TRY(cred);
  // Merges into the stored variables, so those the input does not mention are kept.
  VYR_TRY(apply(*cred, input, true));
  return StoreAudited(audit, [&]() -> errs::Result<DNSProviderView> {
    VYR_TRY(TakenOnClash(credentials_.Update(*cred), "dns_provider_credentials.name", "errors.dns_provider.name_taken",
                         "name", cred->Name));
    return view(*cred);
  });
}

// Works like the deletion of an ACME account: the row must exist and no certificate may use it,
// and only then is it removed under the audit.
errs::Error DNSProviderService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  VYR_TRY(credentials_.FindByID(id));
  auto count = credentials_.CountCertificates(id);
  VYR_TRY(count);
  VYR_TRY(RefuseInUse(*count, "errors.dns_provider.in_use"));
  return StoreAudited(audit,
                      [&]() -> errs::Result<std::uint64_t> {
                        VYR_TRY(credentials_.Delete(id));
                        return id;
                      })
      .error();
}

}  // namespace vyr::core::services
