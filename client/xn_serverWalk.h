// A walk over the remote enumerators of several servers, as a program sees
// it: the parallel walk (xn_ClientArrayEnum) and the ordered merge
// (xn_ClientMergeEnum) both are one, so that a program holds an
// xn_serverWalk* and asks it, never the walk's own members, which client a
// cref came from and why a walk ended:
//
//   xn_serverWalk* all = ordered ? static_cast<xn_serverWalk*>(new xn_ClientMergeEnum(&shards, nullptr, false))
//                                : new xn_ClientArrayEnum(&shards, nullptr);
//   for (short ok = all->first(); ok; ok = all->next()) use(all->cref(), all->currentClient());
//   if (all->failed()) report(all->failedServer(), all->failedText());
//   delete all;                           // destroys the client enumerators too
//
// The interface adds no member of its own to the walk: the layout of the
// classes that implement it is theirs.
#pragma once

#include "enum/xn_enum.h"
#include "kernel/ku_errKind.h"
#include "kernel/ku_str.h"

class xn_ClientEnum;

class xn_serverWalk : public xn_Enum {
 public:
  xn_serverWalk() : xn_Enum(nullptr, nullptr, nullptr) {}
  ~xn_serverWalk() override = default;

  // The client enumerators walked (null ones included, which count as empty
  // servers). Not virtual: the parallel walk keeps a public data member of
  // that name, which hides this one where it is called on that class.
  int clientCount() const { return xn_walkClientCount(); }
  // Client i, owned by the walk; null when i is not below clientCount().
  virtual xn_ClientEnum* client(int i) const = 0;
  // The index of the client the current cref came from; -1 when the walk
  // stands on no cref.
  virtual int currentClient() = 0;
  // Crefs after the current one that next() gives from memory, without an
  // exchange; -1 when the walk does not keep them in one client's batch (the
  // merge takes them from every server's in turn).
  virtual long long batchRest() const = 0;
  // True once client i's server has said it has no more crefs (or client i
  // is null).
  virtual bool clientDone(int i) const = 0;
  // Batches with crefs taken so far, all servers together.
  virtual long long batchesTaken() const = 0;
  // Skip requests sent so far, all servers together; 0 for a walk that
  // cannot skip.
  virtual long long skipRequests() const = 0;

  // The walk failed: an error reply, a reply that could not be read, or a
  // server that kept it waiting too long. A walk that ended in 0 otherwise
  // yielded every server's set, unless a kill ended it (the kill box tells).
  // The tag is "xnServerError", the text that of the message sent,
  // failedServer() the server it is about and failedClient() its index (-1
  // when none); the kind says what the tag does not.
  virtual bool failed() const = 0;
  virtual ku_errKind failedKind() const = 0;
  virtual ku_str const& failedTag() const = 0;
  virtual ku_str const& failedText() const = 0;
  virtual ku_str const& failedServer() const = 0;
  virtual int failedClient() const = 0;

 protected:
  xn_serverWalk(const xn_serverWalk&) = default;
  xn_serverWalk& operator=(const xn_serverWalk&) = default;

 private:
  virtual int xn_walkClientCount() const = 0;
};
