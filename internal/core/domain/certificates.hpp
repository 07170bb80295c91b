/*
 * Plain value structs that hold the data, while their static Meta() supplies the description used
 * for columns and JSON. The stored ones open with the same ID, CreatedAt and UpdatedAt, which
 * base() stands for in the chains. A "sealed" remark here has no effect by itself: the protection
 * comes from the flags on that column in Meta(), so a new secret member needs both.
 */
#pragma once
// Certificates, ACME accounts, DNS-provider credentials, and the single-row alert and backup
// settings; `BackupFile` describes one archive in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/domain/record.hpp"

namespace vyr::core::domain {

struct ACMEAccount {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string DirectoryURL;
  std::string Email;
  std::string EABKid;
  std::string EABHMAC;           // sealed
  std::string RegistrationJSON;  // sealed
  std::string AccountKeyPEM;     // sealed

  // Looks only at whether both texts are present, not at what they contain: a registration of "{}"
  // with any key counts as registered, and either one alone does not.
  bool Registered() const { return !RegistrationJSON.empty() && !AccountKeyPEM.empty(); }

  static const RecordDesc& Meta();
};

struct DNSProviderCredential {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Provider;
  std::string Values;  // sealed JSON object

  static const RecordDesc& Meta();
};

struct Certificate {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Domains;
  std::string Source;
  std::optional<std::uint64_t> ACMEAccountID;
  // The type needs its domain:: qualifier because the member has the same name and hides the
  // struct inside Certificate.
  std::optional<domain::ACMEAccount> ACMEAccount;
  std::optional<std::uint64_t> DNSProviderCredentialID;
  std::optional<domain::DNSProviderCredential> DNSProviderCredential;
  std::string Challenge;
  std::optional<std::uint64_t> HTTPProxyNodeID;
  std::string KeyType;
  std::string Profile;
  std::int64_t LifetimeDays = 0;
  bool AutoRenew = false;
  bool ShortlivedAcknowledged = false;
  std::string CertPEM;
  std::string PrivateKeyPEM;  // sealed
  std::string SerialNumber;
  std::optional<Time> NotBefore;
  std::optional<Time> NotAfter;
  std::string Fingerprint;
  std::optional<Time> RenewAfter;
  std::string Status;
  std::string LastError;

  // Whole days from now to NotAfter, cut toward zero; 0 without NotAfter.
  std::int64_t DaysLeft(Time now) const;

  static const RecordDesc& Meta();
};

struct AlertSettings {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool SMTPEnabled = false;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;  // sealed
  std::string SMTPFrom;
  std::string SMTPTo;
  bool WebhookEnabled = false;
  std::string WebhookURL;
  std::string WebhookToken;  // sealed
  std::string Language;

  // The fallback applies on reading only; Language itself stays empty, so code that reads the
  // member directly must handle that case.
  std::string LanguageOrDefault() const { return Language.empty() ? "en" : Language; }

  static const RecordDesc& Meta();
};

struct BackupSettings {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool Active = false;
  std::int64_t IntervalHours = 0;
  std::int64_t Retention = 0;
  std::string Target;
  std::string Path;
  std::string Password;  // sealed
  // Described as a JSON member without a column, so it has to be filled separately from the stored
  // fields.
  bool PasswordSet = false;
  std::string SFTPHost;
  std::int64_t SFTPPort = 0;
  std::string SFTPUser;
  std::string SFTPPassword;  // sealed
  std::string SFTPPath;
  std::string SFTPHostKey;
  std::optional<Time> LastBackup;
  std::string LastError;

  static const RecordDesc& Meta();
};

// One backup archive as listed by the backup service (no table).
struct BackupFile {
  std::string Name;
  std::int64_t Size = 0;
  Time Created{};

  static const RecordDesc& Meta();
};

}  // namespace vyr::core::domain
