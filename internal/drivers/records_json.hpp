#pragma once
// The JSON forms of the driver records that travel in managed-object payloads, node requests
// and API answers (members in this order, with these names and omission rules). Inline, so
// that the driver libraries can use them without linking the factories.

#include <string_view>
#include <vector>

#include "internal/drivers/records.hpp"
#include "internal/errs/error.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"

namespace vyr::drivers {

inline void WriteJSON(json::Writer& w, const Server& s) {
  w.beginObject()
      .member("name", s.Name)
      .member("address", s.Address)
      .member("port", s.Port)
      .member("weight", s.Weight)
      .member("backup", s.Backup)
      .member("state", s.State)
      .member("max_connections", s.MaxConnections)
      .endObject();
}

inline void WriteJSON(json::Writer& w, const HeaderRule& h) {
  w.beginObject().member("direction", h.Direction).member("name", h.Name).member("value", h.Value).endObject();
}

inline void WriteJSON(json::Writer& w, const PathRule& p) {
  w.beginObject().key("hosts");
  // A rule always names its hosts; an empty list is written as [] rather than null.
  w.value(p.Hosts);
  w.member("match", p.Match)
      .member("path", p.Path)
      .member("action", p.Action)
      .memberOmitEmpty("status", p.Status)
      .memberOmitEmpty("group", p.Group)
      .memberOmitEmpty("mode", p.Mode)
      .memberOmitEmpty("location", p.Location)
      .memberOmitEmpty("internal_file", p.InternalFile)
      .endObject();
}

inline void WriteJSON(json::Writer& w, const Bind& b) {
  w.beginObject()
      .member("name", b.Name)
      .member("port", b.Port)
      .memberOmitEmpty("address", b.Address)
      .memberOmitEmpty("ssl", b.SSL)
      .memberOmitEmpty("ssl_certificate", b.SSLCertificate)
      .memberOmitEmpty("alpn", b.ALPN)
      .endObject();
}

inline void WriteJSON(json::Writer& w, const BackendStat& s) {
  w.beginObject()
      .member("name", s.Name)
      .member("ttime_ms", s.TTime)
      .member("rtime_ms", s.RTime)
      .member("ctime_ms", s.CTime)
      .member("qtime_ms", s.QTime)
      .member("requests", s.Requests)
      .member("status", s.Status)
      .endObject();
}

// Compact JSON text of one record.
template <typename T>
std::string EncodeJSON(const T& record) {
  json::Writer w;
  WriteJSON(w, record);
  return w.take();
}

namespace records_json_detail {
inline errs::Error expectObject(const json::Value& v, std::string_view what) {
  if (v.is_object()) return {};
  return errs::New("json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(what));
}
}  // namespace records_json_detail

inline errs::Error ReadJSON(const json::Value& v, Server& s) {
  VYR_TRY(records_json_detail::expectObject(v, "server"));
  VYR_TRY(json::Read(v, "name", s.Name));
  VYR_TRY(json::Read(v, "address", s.Address));
  VYR_TRY(json::Read(v, "port", s.Port));
  VYR_TRY(json::Read(v, "weight", s.Weight));
  VYR_TRY(json::Read(v, "backup", s.Backup));
  VYR_TRY(json::Read(v, "state", s.State));
  VYR_TRY(json::Read(v, "max_connections", s.MaxConnections));
  return {};
}

inline errs::Error ReadJSON(const json::Value& v, HeaderRule& h) {
  VYR_TRY(records_json_detail::expectObject(v, "header rule"));
  VYR_TRY(json::Read(v, "direction", h.Direction));
  VYR_TRY(json::Read(v, "name", h.Name));
  VYR_TRY(json::Read(v, "value", h.Value));
  return {};
}

inline errs::Error ReadJSON(const json::Value& v, PathRule& p) {
  VYR_TRY(records_json_detail::expectObject(v, "path rule"));
  if (const json::Value* hosts = json::Find(v, "hosts")) {
    if (!hosts->is_array()) return errs::New("json: cannot read hosts as a list of texts");
    p.Hosts.clear();
    for (const auto& h : *hosts) {
      if (!h.is_string()) return errs::New("json: cannot read hosts as a list of texts");
      p.Hosts.push_back(h.get<std::string>());
    }
  }
  VYR_TRY(json::Read(v, "match", p.Match));
  VYR_TRY(json::Read(v, "path", p.Path));
  VYR_TRY(json::Read(v, "action", p.Action));
  VYR_TRY(json::Read(v, "status", p.Status));
  VYR_TRY(json::Read(v, "group", p.Group));
  VYR_TRY(json::Read(v, "mode", p.Mode));
  VYR_TRY(json::Read(v, "location", p.Location));
  VYR_TRY(json::Read(v, "internal_file", p.InternalFile));
  return {};
}

inline errs::Error ReadJSON(const json::Value& v, Bind& b) {
  VYR_TRY(records_json_detail::expectObject(v, "bind"));
  VYR_TRY(json::Read(v, "name", b.Name));
  VYR_TRY(json::Read(v, "port", b.Port));
  VYR_TRY(json::Read(v, "address", b.Address));
  VYR_TRY(json::Read(v, "ssl", b.SSL));
  VYR_TRY(json::Read(v, "ssl_certificate", b.SSLCertificate));
  VYR_TRY(json::Read(v, "alpn", b.ALPN));
  return {};
}

inline errs::Error ReadJSON(const json::Value& v, BackendStat& s) {
  VYR_TRY(records_json_detail::expectObject(v, "backend statistics"));
  VYR_TRY(json::Read(v, "name", s.Name));
  VYR_TRY(json::Read(v, "ttime_ms", s.TTime));
  VYR_TRY(json::Read(v, "rtime_ms", s.RTime));
  VYR_TRY(json::Read(v, "ctime_ms", s.CTime));
  VYR_TRY(json::Read(v, "qtime_ms", s.QTime));
  VYR_TRY(json::Read(v, "requests", s.Requests));
  VYR_TRY(json::Read(v, "status", s.Status));
  return {};
}

}  // namespace vyr::drivers
