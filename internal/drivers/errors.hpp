#pragma once
// The two shared errors of the node drivers. Callers test for them with errs::Is, never by
// text. Defined inline so that every driver library can use them without linking the
// factories (which link the drivers).

#include "internal/errs/error.hpp"

namespace vyr::drivers {

// A node type that no driver serves.
inline const errs::Error& ErrNoDriver() {
  static const errs::Error err = errs::New("no driver for this type");
  return err;
}

// A record type (or other request) that the node's service cannot carry out.
inline const errs::Error& ErrNotSupported() {
  static const errs::Error err = errs::New("not supported by this service");
  return err;
}

}  // namespace vyr::drivers
