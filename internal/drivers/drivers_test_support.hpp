/*
 * Lets a test decide what a driver answers without a node behind it: expectations set on the mock
 * choose the result of each call made through the interface. They must be set before the code
 * under test runs. A call with no action set gives a default-constructed value where the return
 * type has one, so an errs::Error method then reports success.
 */
#pragma once
// gmock doubles of the two driver interfaces for tests of the reconciler and the services.

#include <gmock/gmock.h>

#include "internal/drivers/drivers.hpp"

namespace vyr::drivers {

// The override in each entry turns a changed interface signature into a compile error.
class MockProxyDriver : public ProxyDriver {
 public:
  MOCK_METHOD(errs::Error, ApplyBackend, (const Context&, const Backend&), (override));
  MOCK_METHOD(errs::Error, ApplyBind, (const Context&, std::string_view, const Bind&), (override));
  MOCK_METHOD(errs::Result<std::vector<Backend>>, Backends, (const Context&), (override));
  MOCK_METHOD(errs::Result<std::vector<Bind>>, Binds, (const Context&, std::string_view), (override));
  MOCK_METHOD(errs::Result<std::vector<CertificateInfo>>, Certificates, (const Context&), (override));
  MOCK_METHOD(errs::Error, DeleteBackend, (const Context&, std::string_view), (override));
  MOCK_METHOD(errs::Error, DeleteBind, (const Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(errs::Error, DeleteCertificate, (const Context&, std::string_view), (override));
  MOCK_METHOD(errs::Error, DeleteGeneralFile, (const Context&, std::string_view), (override));
  MOCK_METHOD(errs::Error, DeleteMapEntry, (const Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(errs::Error, DeleteRoute, (const Context&, std::string_view), (override));
  MOCK_METHOD(errs::Result<std::vector<std::string>>, GeneralFiles, (const Context&), (override));
  MOCK_METHOD(errs::Result<std::vector<Route>>, MapEntries, (const Context&, std::string_view), (override));
  MOCK_METHOD(errs::Result<std::vector<BackendStat>>, NativeStats, (const Context&), (override));
  MOCK_METHOD(errs::Result<ProxyInfo>, Probe, (const Context&), (override));
  MOCK_METHOD(errs::Result<std::vector<Route>>, Routes, (const Context&), (override));
  // The arguments are views, so an action that keeps the text for after the call must copy it into
  // a string.
  MOCK_METHOD(errs::Error, SetCertificate, (const Context&, std::string_view, std::string_view), (override));
  MOCK_METHOD(errs::Error, SetGeneralFile, (const Context&, std::string_view, std::string_view), (override));
  // With three views in a row, an expectation that swaps two of them still compiles and simply
  // does not match.
  MOCK_METHOD(errs::Error, SetMapEntry, (const Context&, std::string_view, std::string_view, std::string_view),
              (override));
  MOCK_METHOD(errs::Error, SetRoute, (const Context&, const Route&), (override));
  MOCK_METHOD(errs::Error, SetServerState, (const Context&, std::string_view, std::string_view, std::string_view),
              (override));
  // With no action set this does nothing and leaves the ledger as it was.
  MOCK_METHOD(void, NoteTransactionsIn, (TransactionLedger&), (override));
  MOCK_METHOD(errs::Error, DiscardTransaction, (const Context&, std::string_view), (override));
};

class MockDNSDriver : public DNSDriver {
 public:
  MOCK_METHOD(errs::Error, DeleteRecordSet, (const Context&, std::string_view, std::string_view), (override));
  // Match the values with UnorderedElementsAre where their order does not matter, as a plain
  // vector compares in order.
  MOCK_METHOD(errs::Error, DeleteRecordValues,
              (const Context&, std::string_view, std::string_view, const std::vector<std::string>&), (override));
  // Code that asks SupportsType needs a DNSInfo with Types filled, since an empty list supports
  // nothing.
  MOCK_METHOD(errs::Result<DNSInfo>, Probe, (const Context&), (override));
  MOCK_METHOD(errs::Result<std::vector<Record>>, Records, (const Context&), (override));
  MOCK_METHOD(errs::Error, SetRecordSet, (const Context&, const RecordSet&), (override));
};

}  // namespace vyr::drivers
