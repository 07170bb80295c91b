#pragma once
// A JSON answer made once and kept, with its compressed form, until a change to one of the
// tables it is read from is committed: a long list then costs its reading, writing and
// compressing once per change instead of once per request. The answer must be the same for
// every caller that reaches it (guards run before). After a change the answer is made again
// on a thread of its own while readers get the one kept before, so a busy writer never holds
// the request threads; a caller that made the change waits for the answer that shows it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  ~KeptAnswer();
  KeptAnswer(const KeptAnswer&) = delete;
  KeptAnswer& operator=(const KeptAnswer&) = delete;

  // The kept body while no change to the tables has been committed since it was made. After
  // a change: the body kept before, while a fresh one is made apart, unless `reader` (a user
  // id; 0: nobody) has made a change since that body was made, or none is kept yet: then a
  // fresh one (kept unless made inside a transaction of the calling thread).
  errs::Result<std::shared_ptr<const SharedBody>> Get(std::uint64_t reader = 0);
  // `writer` has just changed (or tried to change) what the answer is read from.
  void NoteWriter(std::uint64_t writer);

 private:
  errs::Result<std::shared_ptr<const SharedBody>> made() const;
  // Makes and keeps a fresh body unless the kept one is current for `stamp` by then.
  errs::Result<std::shared_ptr<const SharedBody>> remake(const std::string& stamp);
  std::shared_ptr<const SharedBody> currentFor(const std::string& stamp);
  void remakeApart();

  storage::Database db_;
  std::shared_ptr<const storage::TableWatch> watch_;
  Make make_;
  Stamp stamp_;
  // One caller makes the body while the others wait for it instead of making it again.
  std::mutex makeMu_;  // held while one caller makes the body
  std::mutex keptMu_;  // guards kept_, keptGeneration_, keptStamp_ and writers_
  std::shared_ptr<const SharedBody> kept_;
  std::uint64_t keptGeneration_ = 0;
  std::string keptStamp_;
  // The watch's generation after each writer's last change; guarded by keptMu_.
  std::map<std::uint64_t, std::uint64_t> writers_;
  // The thread that makes bodies apart, started when first needed; `remakeWanted_` and
  // `stopping_` are guarded by remakeMu_.
  std::mutex remakeMu_;
  std::condition_variable remakeCv_;
  bool remakeWanted_ = false;
  bool stopping_ = false;
  std::thread remaker_;
};

// A JSON reply with a kept body, sent as it was kept (compressed or not).
errs::Error ReplyKept(Context& c, int status, std::shared_ptr<const SharedBody> body);

}  // namespace vyr::api::controllers
