#pragma once
// The text of OpenSSL's most recent error on this thread (its queue is cleared).

#include <string>

namespace vyr::crypto {

std::string OpenSSLErrorText();

}  // namespace vyr::crypto
