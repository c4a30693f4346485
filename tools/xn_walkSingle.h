// The walk of one server's remote enumerator as an xn_serverWalk, so that a
// program walks one server as it walks several: the calls go to the client
// enumerator, which it owns (destroyed, with its destroy exchange, when the
// walk is).
//
// A batch counts as taken when the walk stands on its first cref; where a
// skipCref() follows first() at once, it decides where the walk starts, and
// the batch first() stood on counts only as the skip leaves it.
#pragma once

#include "client/xn_client.h"
#include "client/xn_serverWalk.h"

class xn_singleWalk : public xn_serverWalk {
 public:
  // Takes ownership of `client` (not null; its handshake done).
  explicit xn_singleWalk(xn_ClientEnum* client) : client_(client) {}
  ~xn_singleWalk() override {
    xn_Enum* e = client_;
    xn_kEnum(e);
    client_ = nullptr;
  }
  xn_singleWalk(const xn_singleWalk&) = delete;
  xn_singleWalk& operator=(const xn_singleWalk&) = delete;

  short first() override {
    short ok = client_->first();
    standing_ = ok != 0;
    firstPending_ = standing_ && client_->batchPos == 0;
    return ok;
  }
  short next() override {
    takeFirstBatch();
    return counted(client_->next());
  }
  int cref() override { return client_->cref(); }
  short skipCref(int target) override {
    // A skip straight after first() is where the walk starts.
    firstPending_ = false;
    return counted(client_->skipCref(target));
  }
  int fillCrefs(db_Cref* out, int max) override {
    takeFirstBatch();
    int got = client_->fillCrefs(out, max);
    if (got < max) standing_ = false;
    return got;
  }
  int fragIndex() override { return client_->fragIndex(); }
  int confIndex() override { return client_->confIndex(); }
  int mapIndex() override { return client_->mapIndex(); }

  xn_ClientEnum* client(int i) const override { return i == 0 ? client_ : nullptr; }
  int currentClient() override { return standing_ ? 0 : -1; }
  long long batchRest() const override {
    return standing_ ? static_cast<long long>(client_->batchCount) - client_->batchPos - 1 : 0;
  }
  // The walk's end is its one server's: no client is done before it.
  bool clientDone(int) const override { return false; }
  long long batchesTaken() const override { return batches_ + (firstPending_ ? 1 : 0); }
  long long skipRequests() const override { return 0; }

  bool failed() const override { return client_->failed(); }
  ku_errKind failedKind() const override { return client_->failedKind(); }
  ku_str const& failedTag() const override { return client_->failedTag(); }
  ku_str const& failedText() const override { return client_->failedText(); }
  ku_str const& failedServer() const override { return client_->failedServer(); }
  int failedClient() const override { return client_->failed() ? 0 : -1; }

 private:
  int xn_walkClientCount() const override { return 1; }
  // After a move: counts the batch when it gave a cref at the batch's start.
  short counted(short ok) {
    standing_ = ok != 0;
    if (standing_ && client_->batchPos == 0) ++batches_;
    return ok;
  }
  // The walk goes on from where first() stood: that batch counts.
  void takeFirstBatch() {
    if (firstPending_) ++batches_;
    firstPending_ = false;
  }

  xn_ClientEnum* client_;  // owned
  long long batches_ = 0;
  bool firstPending_ = false;  // first() stood on a batch's start, not yet counted
  bool standing_ = false;      // the last move gave a cref
};
