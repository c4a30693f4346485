// Walks through the library: each connects and creates its enumerator
// first, times the walk from first() to the empty batch that ends it, then
// checks what it yielded against the range it asked for.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/xnbench.h"
#include "client/xn_client.h"
#include "client/xn_credentials.h"
#include "kernel/ku_VecT.h"
#include "kernel/ku_assert.h"
#include "protocol/xn_protocol.h"

namespace {

// The walks get an enumerator from xnb_openEnum or build a local one, time the loop alone, and
// pass the figures to finish(), which destroys the enumerator and settles the result. Library
// errors take another road: the sinks set by xnb_watchLibraryErrors keep the first one in
// gErrorText, and xnb_takeLibraryError hands it over and clears it. The sinks must therefore be
// set before the first walk, or such errors go unnoticed here. gErrorLock guards the flag and the
// text together.
std::mutex gErrorLock;
bool gHaveError = false;
std::string gErrorText;

// Each report is printed, but the text kept is the first since the last take, so a walk fails with
// the report that came first and not with what followed from it.
void noteReport(const char* kind, ku_msgProj, ku_str const& tag, ku_str const& text) {
  std::fprintf(stderr, "xnbench: %s %s: %s\n", kind, tag.c_str(), text.c_str());
  std::lock_guard<std::mutex> hold(gErrorLock);
  if (!gHaveError) {
    gHaveError = true;
    gErrorText = std::string(tag.c_str()) + ": " + text.c_str();
  }
}

}  // namespace

// Returns an enumerator the caller must destroy with xn_kEnum, or null with error filled in. The
// parent stays the caller's in both cases.
xn_ClientEnum* xnb_openEnum(std::string const& address, xn_Enum* parent, const char* name, bool hints,
                            std::vector<int> const& params, int batch, std::string& error, bool packed) {
  ko_File* file = xn_connectToService(ku_str(address.c_str()), xn_credentials{}, packed);
  if (!file) {
    xnb_takeLibraryError(error);
    if (error.empty()) error = "cannot connect to " + address;
    return nullptr;
  }
  xn_ClientEnum* e =
      hints ? new xn_ClientHintEnum(file, parent, ku_str(name)) : new xn_ClientEnum(file, parent, ku_str(name));
  // The parameters belong between the constructor and xn_DoneClientInfo, which closes the create
  // request; their order is the one the factory reads.
  for (int p : params) file->writeInt(p);
  e->xn_DoneClientInfo();
  e->xn_SetBufferSize(batch);
  if (e->slot < 0 || xnb_takeLibraryError(error)) {
    if (error.empty()) error = std::string("the server refused to create ") + name;
    xn_Enum* dead = e;
    xn_kEnum(dead);
    return nullptr;
  }
  return e;
}

namespace {

// Ends a walk: destroys the enumerator and turns a library error into a failure.
bool finish(xn_Enum* e, xnb_Walk& walk, double seconds, long long yielded, bool right, const char* what,
            std::string& error) {
  walk.seconds = seconds;
  walk.crefs = yielded;
  // The destroy comes before the check, so an error it raises counts against this walk and is not
  // left for the next. A library error also wins over a wrong yield, since it is the likelier
  // cause.
  xn_kEnum(e);
  if (xnb_takeLibraryError(error)) return false;
  if (!right) {
    error = std::string("the ") + what + " walk yielded other crefs than expected";
    return false;
  }
  return true;
}

// Range bounds travel as ints, so a count must not exceed 2147483647; the cast does not check it.
int asInt(long long v) { return static_cast<int>(v); }

// Walks `e` from first() to its end, by next()/cref() or, with `bulk`, by
// fills of 4096 crefs, adding up the crefs and counting them. The running
// figures are locals, as in a caller's own loop: added through the
// references, each cref would wait on a store of the one before.
void sumWalk(xn_Enum* e, bool bulk, long long& sumOut, long long& yieldedOut) {
  long long sum = 0, yielded = 0;
  if (!bulk) {
    for (short ok = e->first(); ok; ok = e->next()) {
      sum += e->cref();
      ++yielded;
    }
  } else if (e->first()) {
    const int kChunk = 4096;
    std::vector<db_Cref> chunk(kChunk);
    // first() already stands on a cref, and fillCrefs goes on behind it. For 10000 crefs the parts
    // are 1, 4096, 4096 and 1807; for 4097 they are 1, 4096 and an empty fill that ends the loop.
    sum += e->cref();
    ++yielded;
    // Fewer than asked for: the walk has ended.
    for (int n = kChunk; n == kChunk;) {
      n = e->fillCrefs(chunk.data(), kChunk);
      for (int i = 0; i < n; ++i) sum += chunk[static_cast<size_t>(i)];
      yielded += n;
    }
  }
  // Added, not assigned, because xnb_localListWalk gathers several rounds in the same totals.
  sumOut += sum;
  yieldedOut += yielded;
}

}  // namespace

// Needs no server: it walks one list of 10000 crefs again and again, each round restarted by
// first().
bool xnb_localListWalk(bool bulk, long long count, xnb_Walk& walk, std::string& error) {
  const int kSize = 10000;
  std::vector<int> crefs(kSize);
  for (int i = 0; i < kSize; ++i) crefs[static_cast<size_t>(i)] = i + 1;
  xn_Enum* e = xn_cEnumArray(nullptr, crefs.data(), kSize, 1, 0);
  // The count is rounded down to whole rounds, but never below one: 25000 gives 2 rounds and 20000
  // crefs, 500 gives 1 round and 10000 crefs.
  long long rounds = std::max<long long>(1, count / kSize);
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  for (long long r = 0; r < rounds; ++r) sumWalk(e, bulk, sum, yielded);
  double seconds = xnb_now() - start;
  long long each = static_cast<long long>(kSize) * (kSize + 1) / 2;
  return finish(e, walk, seconds, yielded, yielded == rounds * kSize && sum == rounds * each, "local list", error);
}

void xnb_watchLibraryErrors() {
  ku_setErrorSink([](ku_msgProj p, ku_str const& tag, ku_str const& text) { noteReport("error", p, tag, text); });
  // Messages and assertions are recorded like errors, so a walk fails even if the library merely
  // had something to say.
  ku_setMessageSink([](ku_msgProj p, ku_str const& tag, ku_str const& text) { noteReport("message", p, tag, text); });
  ku_setAssertHook([](ku_str const& text) { noteReport("assertion", 0, "", text); });
}

// Leaves text untouched when nothing is recorded; xnb_openEnum counts on that when it tests
// error.empty() afterwards.
bool xnb_takeLibraryError(std::string& text) {
  std::lock_guard<std::mutex> hold(gErrorLock);
  if (!gHaveError) return false;
  text = gErrorText;
  gHaveError = false;
  gErrorText.clear();
  return true;
}

bool xnb_plainWalk(std::string const& address, int batch, long long count, xnb_Walk& walk, std::string& error) {
  xn_Enum* e = xnb_openEnum(address, nullptr, "range", false, {1, asInt(count)}, batch, error);
  if (!e) return false;
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  sumWalk(e, false, sum, yielded);
  double seconds = xnb_now() - start;
  // The sum of 1..count is known in closed form. For a million crefs it is 500000500000, beyond an
  // int, hence the long long totals.
  return finish(e, walk, seconds, yielded, yielded == count && sum == count * (count + 1) / 2, "plain", error);
}

// Differs from xnb_plainWalk only in taking crefs by fills, so the gap between the two is the
// price of a call per cref.
bool xnb_plainFillWalk(std::string const& address, int batch, long long count, xnb_Walk& walk, std::string& error) {
  xn_Enum* e = xnb_openEnum(address, nullptr, "range", false, {1, asInt(count)}, batch, error);
  if (!e) return false;
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  sumWalk(e, true, sum, yielded);
  double seconds = xnb_now() - start;
  return finish(e, walk, seconds, yielded, yielded == count && sum == count * (count + 1) / 2, "plain fillCrefs",
                error);
}

bool xnb_packingFillWalk(std::string const& address, int batch, long long count, bool packed, xnb_Walk& walk,
                         std::string& error) {
  // Packing is settled when the connection is made, so each setting needs a connection of its own.
  xn_Enum* e = xnb_openEnum(address, nullptr, "range", false, {1, asInt(count)}, batch, error, packed);
  if (!e) return false;
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  sumWalk(e, true, sum, yielded);
  double seconds = xnb_now() - start;
  return finish(e, walk, seconds, yielded, yielded == count && sum == count * (count + 1) / 2,
                packed ? "packed fillCrefs" : "unpacked fillCrefs", error);
}

// The library connects, creates and destroys; only the batches between are exchanged by
// xnb_minimalClientWalk on the bare descriptor. That works only while the library's stream holds
// no bytes read ahead, as the descriptor would no longer deliver them.
bool xnb_minimalClientOnServerWalk(std::string const& address, int batch, long long count, xnb_Walk& walk,
                                   std::string& error) {
  // The minimal client reads counted ints: the connection offers no packing.
  xn_ClientEnum* e = xnb_openEnum(address, nullptr, "range", false, {1, asInt(count)}, batch, error, false);
  if (!e) return false;
  ko_File* file = dynamic_cast<ko_File*>(e->stream);
  // The create reply was the last thing on the stream, so the socket can be
  // spoken on directly, and the library's destroy follows in step.
  bool ok = file != nullptr && !file->hasBufferedInput();
  if (!ok) error = "the library's stream cannot be spoken on directly";
  if (ok) ok = xnb_minimalClientWalk(file->fd(), e->slot, batch, count, walk, error);
  // finish() may overwrite error with a later library report, so the first failure is kept aside
  // and put back below. It is told the yield was right because ok already carries the verdict.
  std::string failure = error;
  bool finished = finish(e, walk, walk.seconds, walk.crefs, true, "minimal client", error);
  if (!ok) error = failure;
  return ok && finished;
}

bool xnb_hintWalk(std::string const& address, int batch, long long count, xnb_Walk& walk, std::string& error) {
  xn_Enum* e = xnb_openEnum(address, nullptr, "hintRange", true, {1, asInt(count)}, batch, error);
  if (!e) return false;
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  for (short ok = e->first(); ok; ok = e->next()) {
    // All four values are read for each cref, so the time includes the hint accessors and a wrong
    // hint shows in the sum.
    sum += e->cref() + e->fragIndex() + e->confIndex() + e->mapIndex();
    ++yielded;
  }
  double seconds = xnb_now() - start;
  long long expect = 0;
  // Each cref adds itself and its three expected hints: 2500 adds 2500 + 2 + 500 + 1 = 3003.
  for (long long c = 1; c <= count; ++c) expect += c + c / 1000 + c % 1000 + c % 7;
  bool right = yielded == count && sum == expect;
  return finish(e, walk, seconds, yielded, right, "hint", error);
}

bool xnb_parentWalk(std::string const& address, int batch, long long count, int parentEvery, xnb_Walk& walk,
                    std::string& error, bool flow) {
  std::vector<int> removed;
  // The parent holds the multiples of parentEvery, which must be positive or this loop would not
  // end. With count 10 and parentEvery 3 it holds 3, 6 and 9, so the walk must yield 7 crefs with
  // the sum 55 - 18 = 37.
  for (long long c = parentEvery; c <= count; c += parentEvery) removed.push_back(asInt(c));
  xn_Enum* parent = xn_cEnumArray(nullptr, removed.data(), static_cast<int>(removed.size()), 1, 0);
  // The offer is made as the enumerator is: the process's setting, for this one.
  bool flowBefore = xn_parentFlowOn();
  xn_setParentFlow(flow);
  xn_Enum* e = xnb_openEnum(address, parent, "rangeMinusParent", false, {1, asInt(count)}, batch, error);
  // Restored before the null check, so a failed open does not leave the setting changed for later
  // walks.
  xn_setParentFlow(flowBefore);
  if (!e) {
    xn_kEnum(parent);
    return false;
  }
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  sumWalk(e, false, sum, yielded);
  double seconds = xnb_now() - start;
  long long removedSum = 0;
  for (int c : removed) removedSum += c;
  long long expectCount = count - static_cast<long long>(removed.size());
  bool right = yielded == expectCount && sum == count * (count + 1) / 2 - removedSum;
  bool ok = finish(e, walk, seconds, yielded, right, "parent", error);
  // The parent goes last, since the enumerator destroyed in finish() was made with a pointer to
  // it.
  xn_kEnum(parent);
  return ok;
}

bool xnb_skipWalk(std::string const& address, int batch, long long count, int skipEvery, int skipGap, xnb_Walk& walk,
                  std::string& error) {
  // The same walk on a local range gives what the remote one must yield.
  auto walkOn = [&](xn_Enum* e, long long& sum) {
    long long visited = 0;
    short ok = e->first();
    while (ok) {
      int c = e->cref();
      sum += c;
      ++visited;
      // skipEvery must not be zero. With skipEvery 3 and skipGap 10, a walk from 1 visits 1, 2 and
      // 3, then calls skipCref(13) in place of next().
      ok = visited % skipEvery == 0 ? e->skipCref(c + skipGap) : e->next();
    }
    return visited;
  };
  // Walked before the remote enumerator is opened, so working out the expected figures costs the
  // timed walk nothing.
  xn_Enum* local = xn_cEnumDummy(nullptr, 1, asInt(count));
  long long expectSum = 0;
  long long expectCount = walkOn(local, expectSum);
  xn_kEnum(local);

  xn_Enum* e = xnb_openEnum(address, nullptr, "range", false, {1, asInt(count)}, batch, error);
  if (!e) return false;
  long long sum = 0;
  double start = xnb_now();
  long long visited = walkOn(e, sum);
  double seconds = xnb_now() - start;
  return finish(e, walk, seconds, visited, visited == expectCount && sum == expectSum, "skip", error);
}

// Splits 1..count into one stretch per server and walks them all as one enumerator. There must be
// at least one address, as the share is a division by their number.
bool xnb_parallelWalk(std::vector<std::string> const& addresses, int batch, long long count, int busyNs, xnb_Walk& walk,
                      std::string& error, bool bulk, int depth) {
  ku_VecT<xn_ClientEnum*> clients;
  long long servers = static_cast<long long>(addresses.size());
  // Rounded up so that no cref is left over: 10 crefs on 3 servers give a share of 4 and the
  // stretches 1..4, 5..8 and 9..10.
  long long share = (count + servers - 1) / servers;
  long long expectSum = 0, expectCount = 0;
  for (long long i = 0; i < servers; ++i) {
    long long first = i * share + 1;
    long long last = (i + 1) * share < count ? (i + 1) * share : count;
    std::vector<int> params{asInt(first), asInt(last)};
    if (busyNs > 0) params.push_back(busyNs);
    xn_ClientEnum* e = xnb_openEnum(addresses[static_cast<size_t>(i)], nullptr, busyNs > 0 ? "busyRange" : "range",
                                    false, params, batch, error);
    if (!e) {
      // No array enumerator owns the clients yet, so those already opened are destroyed one by
      // one.
      for (int k = 0; k < clients.ku_size(); ++k) {
        xn_Enum* dead = clients.ku_at(k);
        xn_kEnum(dead);
      }
      return false;
    }
    e->xn_SetPipelineDepth(depth);
    clients.ku_append(e);
    // With few crefs a later server may get an empty stretch: 4 crefs on 3 servers leave the third
    // with 5..4, which must add nothing.
    if (last >= first) {
      expectCount += last - first + 1;
      expectSum += (first + last) * (last - first + 1) / 2;
    }
  }
  // From here the array enumerator owns the clients and deletes them when finish() destroys it.
  // Batches come in whatever order the servers answer, so the check rests on count and sum, not on
  // order.
  xn_Enum* all = new xn_ClientArrayEnum(&clients, nullptr);
  long long sum = 0, yielded = 0;
  double start = xnb_now();
  sumWalk(all, bulk, sum, yielded);
  double seconds = xnb_now() - start;
  return finish(all, walk, seconds, yielded, yielded == expectCount && sum == expectSum, "parallel", error);
}

// Gives the median time of one connect with its authentication; no enumerator is created, and the
// first failure ends the rounds.
bool xnb_authConnect(std::string const& address, std::string const& user, std::string const& password, int rounds,
                     double& secondsPerConnect, std::string& error) {
  xn_credentials who;
  who.user = user;
  who.password = password;
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    double start = xnb_now();
    ko_File* f = xn_connectToService(ku_str(address.c_str()), who);
    double took = xnb_now() - start;
    if (f == nullptr) {
      if (!xnb_takeLibraryError(error)) error = "cannot connect and authenticate to " + address;
      return false;
    }
    // No enumerator took this connection over, so it is closed here, after the time was taken.
    delete f;
    samples.push_back(took);
  }
  secondsPerConnect = xnb_stats(samples).median;
  return true;
}
