/*
 * Lists the description of each stored record in table creation order, as pointers to the statics
 * that live inside the Meta() functions.
 */
#include "internal/core/domain/records.hpp"

namespace vyr::core::domain {

const std::vector<const RecordDesc*>& AllTables() {
  // The first call builds the list and, through Meta(), each description it names, so nothing
  // depends on the order in which source files initialise their globals.
  static const std::vector<const RecordDesc*> all = {
      &User::Meta(),
      &Role::Meta(),
      &Permission::Meta(),
      &APIKey::Meta(),
      &RecoveryCode::Meta(),
      &Site::Meta(),
      &ProxyNode::Meta(),
      &DNSNode::Meta(),
      &ManagedObject::Meta(),
      &BackendPool::Meta(),
      &BackendPoolMember::Meta(),
      &ProxyHost::Meta(),
      &ProxyHostOverride::Meta(),
      &HostAlias::Meta(),
      &ACMEAccount::Meta(),
      &DNSProviderCredential::Meta(),
      &Certificate::Meta(),
      &IPGroup::Meta(),
      &PerformanceProfile::Meta(),
      &SecurityProfile::Meta(),
      &ErrorProfile::Meta(),
      &Event::Meta(),
      &NodeTransaction::Meta(),
      &AuditEntry::Meta(),
      &BackupSettings::Meta(),
      &AlertSettings::Meta(),
  };
  return all;
}

}  // namespace vyr::core::domain
