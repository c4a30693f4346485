// When each server of a parallel walk last gave a sign of life, for the
// walk's time-out. The parallel enumerator polls its servers without a time
// limit; a server that owes an answer and stays silent for longer than the
// time-out is what ends such a walk.
//
// Signs of life: a batch from that server, and a parent cref it pulled (when
// the parent is shared, a pull counts for every server). A server that sent
// its empty batch owes nothing. Any thread may call any member.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "enum/xn_enum.h"

class xn_serverWatch {
 public:
  explicit xn_serverWatch(int servers);

  void heard(int server);
  void heardAll();
  void finished(int server);
  // The first server that owes an answer and has been silent for more than
  // `ns` nanoseconds, or -1.
  int silentFor(int64_t ns) const;

  static int64_t nowNs();

 private:
  int count_;
  std::unique_ptr<std::atomic<int64_t>[]> lastNs_;
  std::unique_ptr<std::atomic<bool>[]> finished_;
};

// A parent enumerator that tells the watch whenever a server pulls from it:
// forwards first, next and cref to `inner` (not owned). server -1: every server.
class xn_watchedParent : public xn_Enum {
 public:
  xn_watchedParent(xn_Enum* inner, xn_serverWatch* watch, int server);
  xn_watchedParent(const xn_watchedParent&) = delete;
  xn_watchedParent& operator=(const xn_watchedParent&) = delete;

  short first() override;
  short next() override;
  int cref() override { return inner_->cref(); }

 private:
  void pulled();

  xn_Enum* inner_;
  xn_serverWatch* watch_;
  int server_;
};
