/*
 * Ties the certificate, ACME, DNS credential, alert and backup structs to their stored and JSON
 * shape. A Meta() call walks a builder chain once, keeps the finished description in a
 * function-local static, and returns a reference to that same object from then on. In a chain, ref
 * and def name no column of their own, so they belong to the col just before them and must move
 * together with it. The one calculation here is the remaining lifetime of a certificate.
 */
#include "internal/core/domain/certificates.hpp"

#include <chrono>

#include "internal/core/domain/json.hpp"

namespace vyr::core::domain {

// A result of 0 is ambiguous: it comes back when NotAfter is unset, when less than a day remains,
// and when the certificate expired less than a day ago. Code that must tell an expired certificate
// from a valid one has to compare NotAfter with now itself.
std::int64_t Certificate::DaysLeft(Time now) const {
  if (!NotAfter) return 0;
  // The double representation keeps parts of an hour, so nothing is rounded before the division by
  // 24.
  auto hours = std::chrono::duration<double, std::ratio<3600>>(*NotAfter - now).count();
  // The cast drops the fraction: 36 hours give 1.5 and return 1, while -30 hours give -1.25 and
  // return -1.
  return static_cast<std::int64_t>(hours / 24);
}

// EABHMAC, RegistrationJSON and AccountKeyPEM carry Never, so they stay out of the JSON. An
// account rebuilt from its own JSON therefore has no registration or key, and Registered() returns
// false for it. The static is initialised once even when several threads make the first call
// together, and the reference stays usable for the life of the program.
const RecordDesc& ACMEAccount::Meta() {
  static const RecordDesc d = Describe<ACMEAccount>("ACMEAccount", "acme_accounts")
                                  .base()
                                  .col<&ACMEAccount::Name>("name", NotNull | Unique)
                                  .col<&ACMEAccount::DirectoryURL>("directory_url", NotNull)
                                  .col<&ACMEAccount::Email>("email")
                                  .col<&ACMEAccount::EABKid>("eab_kid")
                                  .col<&ACMEAccount::EABHMAC>("eab_hmac", Never | Secret | Sealed)
                                  .col<&ACMEAccount::RegistrationJSON>("registration_json", Never | Secret | Sealed)
                                  .col<&ACMEAccount::AccountKeyPEM>("account_key_pem", Never | Secret | Sealed)
                                  .done();
  return d;
}

// Values is the one protected column; the name and the provider do appear in JSON, so nothing
// confidential may be put into them.
const RecordDesc& DNSProviderCredential::Meta() {
  static const RecordDesc d = Describe<DNSProviderCredential>("DNSProviderCredential", "dns_provider_credentials")
                                  .base()
                                  .col<&DNSProviderCredential::Name>("name", NotNull | Unique)
                                  .col<&DNSProviderCredential::Provider>("provider", NotNull)
                                  .col<&DNSProviderCredential::Values>("values", Never | Secret | Sealed)
                                  .done();
  return d;
}

// Both references come in pairs: an indexed id column with its ref, and a mem for the loaded
// record, which Omit leaves out of JSON while it is empty. HTTPProxyNodeID is indexed too but has
// no ref, so this description ties it to no table. CertPEM is kept out of JSON by Never yet is not
// sealed, unlike PrivateKeyPEM. The defaults "dns", "ec256" and "pending" exist only in the
// description: a fresh Certificate in memory holds empty strings in those members.
const RecordDesc& Certificate::Meta() {
  static const RecordDesc d = Describe<Certificate>("Certificate", "certificates")
                                  .base()
                                  .col<&Certificate::Name>("name", NotNull | Unique)
                                  .col<&Certificate::Domains>("domains", NotNull)
                                  .col<&Certificate::Source>("source", NotNull)
                                  .col<&Certificate::ACMEAccountID>("acme_account_id", Index)
                                  .ref("acme_accounts")
                                  .mem<&Certificate::ACMEAccount>("acme_account", Omit)
                                  .col<&Certificate::DNSProviderCredentialID>("dns_provider_credential_id", Index)
                                  .ref("dns_provider_credentials")
                                  .mem<&Certificate::DNSProviderCredential>("dns_provider_credential", Omit)
                                  .col<&Certificate::Challenge>("challenge")
                                  .def("dns")
                                  .col<&Certificate::HTTPProxyNodeID>("http_proxy_node_id", Index)
                                  .col<&Certificate::KeyType>("key_type")
                                  .def("ec256")
                                  .col<&Certificate::Profile>("profile")
                                  .col<&Certificate::LifetimeDays>("lifetime_days")
                                  .col<&Certificate::AutoRenew>("auto_renew")
                                  .col<&Certificate::ShortlivedAcknowledged>("shortlived_acknowledged")
                                  .col<&Certificate::CertPEM>("cert_pem", Never)
                                  .col<&Certificate::PrivateKeyPEM>("private_key_pem", Never | Secret | Sealed)
                                  .col<&Certificate::SerialNumber>("serial_number")
                                  .col<&Certificate::NotBefore>("not_before")
                                  .col<&Certificate::NotAfter>("not_after")
                                  .col<&Certificate::Fingerprint>("fingerprint")
                                  .col<&Certificate::RenewAfter>("renew_after")
                                  .col<&Certificate::Status>("status", Index)
                                  .def("pending")
                                  .col<&Certificate::LastError>("last_error")
                                  // The planner learns which certificates changed from this index alone.
                                  .index("idx_certificates_updated_at", {"updated_at"}, false)
                                  .done();
  return d;
}

// The SMTP password and the webhook token are kept out of JSON and sealed. SMTPUser and WebhookURL
// are ordinary columns and are shown, so a token placed inside the URL would lose that protection.
const RecordDesc& AlertSettings::Meta() {
  static const RecordDesc d = Describe<AlertSettings>("AlertSettings", "alert_settings")
                                  .base()
                                  .col<&AlertSettings::SMTPEnabled>("smtp_enabled")
                                  .col<&AlertSettings::SMTPHost>("smtp_host")
                                  .col<&AlertSettings::SMTPPort>("smtp_port")
                                  .col<&AlertSettings::SMTPUser>("smtp_user")
                                  .col<&AlertSettings::SMTPPassword>("smtp_password", Never | Secret | Sealed)
                                  .col<&AlertSettings::SMTPFrom>("smtp_from")
                                  .col<&AlertSettings::SMTPTo>("smtp_to")
                                  .col<&AlertSettings::WebhookEnabled>("webhook_enabled")
                                  .col<&AlertSettings::WebhookURL>("webhook_url")
                                  .col<&AlertSettings::WebhookToken>("webhook_token", Never | Secret | Sealed)
                                  .col<&AlertSettings::Language>("language")
                                  .done();
  return d;
}

// PasswordSet is a mem, not a col: JSON can report that an archive password exists while Password
// itself is marked Never. The description does not work the flag out from Password; it reports
// whatever the struct holds, which is false at first. SFTPPassword is protected in the same way
// but has no such flag.
const RecordDesc& BackupSettings::Meta() {
  static const RecordDesc d = Describe<BackupSettings>("BackupSettings", "backup_settings")
                                  .base()
                                  .col<&BackupSettings::Active>("active")
                                  .col<&BackupSettings::IntervalHours>("interval_hours")
                                  .col<&BackupSettings::Retention>("retention")
                                  .col<&BackupSettings::Target>("target")
                                  .col<&BackupSettings::Path>("path")
                                  .col<&BackupSettings::Password>("password", Never | Secret | Sealed)
                                  .mem<&BackupSettings::PasswordSet>("password_set")
                                  .col<&BackupSettings::SFTPHost>("sftp_host")
                                  .col<&BackupSettings::SFTPPort>("sftp_port")
                                  .col<&BackupSettings::SFTPUser>("sftp_user")
                                  .col<&BackupSettings::SFTPPassword>("sftp_password", Never | Secret | Sealed)
                                  .col<&BackupSettings::SFTPPath>("sftp_path")
                                  .col<&BackupSettings::SFTPHostKey>("sftp_host_key")
                                  .col<&BackupSettings::LastBackup>("last_backup")
                                  .col<&BackupSettings::LastError>("last_error")
                                  .done();
  return d;
}

// There is no base() because the struct has no ID or timestamps, and the members are added with
// mem instead of col because no table stands behind them.
const RecordDesc& BackupFile::Meta() {
  static const RecordDesc d = Describe<BackupFile>("BackupFile", "")
                                  .mem<&BackupFile::Name>("name")
                                  .mem<&BackupFile::Size>("size")
                                  .mem<&BackupFile::Created>("created")
                                  .done();
  return d;
}

}  // namespace vyr::core::domain
