#pragma once
// A multipart/form-data body with one file part, as storage uploads send it.

#include <string>
#include <string_view>

namespace vyr::drivers::http {

struct MultipartBody {
  std::string contentType;  // "multipart/form-data; boundary=<random>"
  std::string body;
};

// One part named `field` carrying `content` as the file `fileName`.
MultipartBody MultipartFile(std::string_view field, std::string_view fileName, std::string_view content,
                            std::string_view partContentType = "application/octet-stream");

}  // namespace vyr::drivers::http
