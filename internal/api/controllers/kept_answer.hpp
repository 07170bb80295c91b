#pragma once
// A JSON answer made once and kept, with its compressed form, until a change to one of the
// tables it is read from is committed: a long list then costs its reading, writing and
// compressing once per change instead of once per request. The answer must be the same for
// every caller that reaches it (guards run before).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/router/http.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::api::controllers {

class KeptAnswer {
 public:
  using Make = std::function<errs::Result<std::string>()>;
  // A cheap reading that changes with every write another process makes to the tables (the
  // watch counts this process's commits only); empty: no such check.
  using Stamp = std::function<errs::Result<std::string>()>;

  // Over the committed changes of `tables` in `db`; without a database (not valid) every
  // answer is made afresh.
  KeptAnswer(const storage::Database& db, const std::vector<std::string>& tables, Make make, Stamp stamp = {});

  // The kept body while no change to the tables has been committed since it was made, else
  // a fresh one (kept unless made inside a transaction of the calling thread).
  errs::Result<std::shared_ptr<const SharedBody>> Get();

 private:
  errs::Result<std::shared_ptr<const SharedBody>> made() const;

  storage::Database db_;
  std::shared_ptr<const storage::TableWatch> watch_;
  Make make_;
  Stamp stamp_;
  // One caller makes the body while the others wait for it instead of making it again.
  std::mutex makeMu_;
  std::mutex keptMu_;
  std::shared_ptr<const SharedBody> kept_;
  std::uint64_t keptGeneration_ = 0;
  std::string keptStamp_;
};

// A JSON reply with a kept body, sent as it was kept (compressed or not).
errs::Error ReplyKept(Context& c, int status, std::shared_ptr<const SharedBody> body);

}  // namespace vyr::api::controllers
