/*
 * Supplies enumerators and factories that misbehave on purpose, so that tests can drive a server
 * through raised errors, C++ exceptions, null results, refused memory and blocked host code.
 * Factories with parameters read them from the request's stream with readInts() and return a new
 * enumerator, or null when the create fails. The range classes build on xn_EnumDummy, while the
 * parent classes pass on what the client's parent yields. xnt_registerTestEnums() must run before
 * the factories can be found by name.
 */
#include "tests/support/xn_testFactories.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "kernel/kj_errorFlag.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ku_err.h"
#include "server/xn_builtins.h"
#include "server/xn_server.h"

namespace {

// The tag of the errors raised here. Its template, set in xnt_registerTestEnums(), is a bare "%s",
// so the text given to raise() is the whole message.
const char* const kTestTag = "xntFactoryError";

void raise(ku_str const& text) { ku_err(0, 8).ku_raiseErr(kTestTag) << text; }

// Reads n integers in order. At the first one missing it raises an error and returns false, and
// the factories then return null, so a short request fails the create with a reason.
bool readInts(ko_File* stream, int* values, int n) {
  for (int i = 0; i < n; ++i) {
    if (!stream->readInt(values[i])) {
      raise("test factory: missing parameter");
      return false;
    }
  }
  return true;
}

class ParentEcho : public xn_Enum {
 public:
  explicit ParentEcho(xn_Enum* parent) : xn_Enum(nullptr, parent, nullptr) {}
  short first() override { return parentEnum ? parentEnum->first() : 0; }
  short next() override { return parentEnum ? parentEnum->next() : 0; }
  int cref() override { return parentEnum ? parentEnum->cref() : 0; }
  // The proxy cannot skip: walk forward through next().
  short skipCref(int target) override {
    if (!parentEnum) return 0;
    // Assumes ascending crefs. With a parent yielding 3, 5, 9 and standing on 3, target 6 moves it
    // to 9 and returns 1; a parent already at or past the target does not move.
    while (parentEnum->cref() < target) {
      if (!parentEnum->next()) return 0;
    }
    return 1;
  }
};

class FlagRange : public xn_EnumDummy {
 public:
  FlagRange(int first, int last) : xn_EnumDummy(nullptr, nullptr) {
    firstCref = first;
    lastCref = last;
  }
  short first() override {
    // Set before the move, whose result is returned unchanged: the walk itself succeeds while the
    // flag is up.
    kj_setErrorFlag();
    return xn_EnumDummy::first();
  }
};

// first..last; moving onto the cref `bad` calls `fail`, which raises an
// error or throws.
class ThrowAtRange : public xn_EnumDummy {
 public:
  ThrowAtRange(int first, int last, int bad, void (*failWith)(int))
      : xn_EnumDummy(nullptr, nullptr), badCref(bad), fail(failWith) {
    firstCref = first;
    lastCref = last;
  }
  short first() override { return check(xn_EnumDummy::first()); }
  short next() override { return check(xn_EnumDummy::next()); }
  short skipCref(int target) override { return check(xn_EnumDummy::skipCref(target)); }

 private:
  // Runs after the base class has moved, so curCref is already the new position when `fail` is
  // called. For 1..5 with bad 3, the second next() lands on 3 and fails, and a further next() goes
  // on from there. A zero result is the end of the walk and does not fail.
  short check(short result) {
    if (result && curCref == badCref) fail(badCref);
    return result;
  }
  int badCref;
  void (*fail)(int);
};

void raiseReached(int bad) { raise(ku_str(("failAt: reached cref " + std::to_string(bad)).c_str())); }
// An error raised, in the words the server gives an exception.
void raiseInExceptionWords(int bad) {
  raise(ku_str(("The enumerator threw nothing: it raised at cref " + std::to_string(bad)).c_str()));
}
void throwRuntimeError(int bad) { throw std::runtime_error("throwAt: reached cref " + std::to_string(bad)); }
// std::bad_alloc carries no text of its own choosing, so the cref is left unused.
void throwBadAlloc(int) { throw std::bad_alloc(); }

// Creating it and walking its crefs work as for a plain range; the exception comes only from the
// browse question.
class ThrowingBrowse : public xn_EnumDummy {
 public:
  ThrowingBrowse() : xn_EnumDummy(nullptr, nullptr) {
    firstCref = 1;
    lastCref = 3;
  }
  short isBrowse() override { throw std::logic_error("no browse here"); }
};

// The counterpart of ThrowingBrowse without an exception: the 0 returned looks like an ordinary
// answer, and only the raised error tells them apart.
class RaisingBrowse : public xn_EnumDummy {
 public:
  RaisingBrowse() : xn_EnumDummy(nullptr, nullptr) {
    firstCref = 1;
    lastCref = 3;
  }
  short isBrowse() override {
    raise("raiseBrowse: no browse here");
    return 0;
  }
};

// The parent's crefs; throws once it stands on `bad`, outside any exchange.
class ParentThrowAt : public xn_Enum {
 public:
  ParentThrowAt(xn_Enum* parent, int bad) : xn_Enum(nullptr, parent, nullptr), badCref(bad) {}
  short first() override { return check(parentEnum ? parentEnum->first() : 0); }
  short next() override { return check(parentEnum ? parentEnum->next() : 0); }
  int cref() override { return parentEnum ? parentEnum->cref() : 0; }

 private:
  short check(short result) {
    // Without a parent the result is 0, so the test stops before parentEnum is used.
    if (result && parentEnum->cref() == badCref) {
      throw std::runtime_error("parentThrowAt: reached cref " + std::to_string(badCref));
    }
    return result;
  }
  int badCref;
};

xn_Enum* failCreate(ko_client*, xn_Enum*, ko_File* stream) {
  int p = 0;
  // The parameter is read first because the error text repeats it.
  if (!readInts(stream, &p, 1)) return nullptr;
  raise(ku_str(("factory refused: " + std::to_string(p)).c_str()));
  return nullptr;
}

xn_Enum* failAt(ko_client*, xn_Enum*, ko_File* stream) {
  int v[3];
  if (!readInts(stream, v, 3)) return nullptr;
  return new ThrowAtRange(v[0], v[1], v[2], raiseReached);
}

xn_Enum* failInExceptionWords(ko_client*, xn_Enum*, ko_File* stream) {
  int v[3];
  if (!readInts(stream, v, 3)) return nullptr;
  return new ThrowAtRange(v[0], v[1], v[2], raiseInExceptionWords);
}

// Raises nothing, unlike failCreate, so the caller has only the null to go by.
xn_Enum* nullCreate(ko_client*, xn_Enum*, ko_File*) { return nullptr; }

xn_Enum* parentEcho(ko_client*, xn_Enum* parent, ko_File*) { return new ParentEcho(parent); }

xn_Enum* flagRange(ko_client*, xn_Enum*, ko_File* stream) {
  int v[2];
  if (!readInts(stream, v, 2)) return nullptr;
  return new FlagRange(v[0], v[1]);
}

xn_Enum* throwCreate(ko_client*, xn_Enum*, ko_File* stream) {
  int p = 0;
  // Takes the parameter off the stream before throwing; its value is not used.
  if (!readInts(stream, &p, 1)) return nullptr;
  throw std::runtime_error("boom");
}

xn_Enum* throwAt(ko_client*, xn_Enum*, ko_File* stream) {
  int v[3];
  if (!readInts(stream, v, 3)) return nullptr;
  return new ThrowAtRange(v[0], v[1], v[2], throwRuntimeError);
}

xn_Enum* throwBadAllocAt(ko_client*, xn_Enum*, ko_File* stream) {
  int v[3];
  if (!readInts(stream, v, 3)) return nullptr;
  return new ThrowAtRange(v[0], v[1], v[2], throwBadAlloc);
}

xn_Enum* throwBrowse(ko_client*, xn_Enum*, ko_File*) { return new ThrowingBrowse(); }

xn_Enum* raiseBrowse(ko_client*, xn_Enum*, ko_File*) { return new RaisingBrowse(); }

xn_Enum* holdBytes(ko_client*, xn_Enum*, ko_File* stream) {
  int bytes = 0;
  if (!readInts(stream, &bytes, 1)) return nullptr;
  // Refused, this raises the budget's text, which fails the create.
  if (!ko_chargeMemory(bytes)) return nullptr;
  return xn_cEnumDummy(nullptr, 1, 3);
}

xn_Enum* parentThrowAt(ko_client*, xn_Enum* parent, ko_File* stream) {
  int bad = 0;
  if (!readInts(stream, &bad, 1)) return nullptr;
  return new ParentThrowAt(parent, bad);
}

// Host code that never returns. Its lock and condition are never destroyed:
// the thread stays blocked on them while the process exits.
xn_Enum* blockForever(ko_client*, xn_Enum*, ko_File*) {
  static std::mutex* lock = new std::mutex;
  static std::condition_variable* never = new std::condition_variable;
  // Written and flushed before blocking, so that a test watching standard error knows the request
  // has got this far.
  std::fprintf(stderr, "blockForever: inside\n");
  std::fflush(stderr);
  std::unique_lock<std::mutex> guard(*lock);
  // The predicate is always false, so a spurious wake-up goes back to waiting. The wait releases
  // the lock, which lets further requests come in and block here too.
  never->wait(guard, [] { return false; });
  return nullptr;
}

// Holds a lock of the host across the read of its parameter, which host code
// must not do in the one-at-a-time mode: a second request that comes for the
// lock meanwhile blocks holding the turn, and the first one's read never gets
// the turn back. Never destroyed, like blockForever's.
xn_Enum* lockedRead(ko_client*, xn_Enum*, ko_File* stream) {
  static std::mutex* hostLock = new std::mutex;
  // One line before the lock and one after it let a test tell a request that waits from the one
  // that holds the lock.
  std::fprintf(stderr, "lockedRead: waiting for the lock\n");
  std::fflush(stderr);
  std::lock_guard<std::mutex> guard(*hostLock);
  std::fprintf(stderr, "lockedRead: locked\n");
  std::fflush(stderr);
  int last = 0;
  if (!readInts(stream, &last, 1)) return nullptr;
  // The bad cref 0 lies below the start of the range, so raiseReached is not called and this walks
  // as a plain 1..last.
  return new ThrowAtRange(1, last, 0, raiseReached);
}

}  // namespace

void xnt_registerTestEnums() {
  // Repeated calls do nothing more, and a call made while another thread is registering returns
  // only once that is complete.
  static std::once_flag once;
  std::call_once(once, [] {
    xn_registerBuiltinEnums();
    xn_registerBenchEnums();
    ku_setTagTemplate(kTestTag, "%s");
    xn_RegisterServerEnum("failCreate", failCreate);
    xn_RegisterServerEnum("failAt", failAt);
    xn_RegisterServerEnum("failInExceptionWords", failInExceptionWords);
    xn_RegisterServerEnum("nullCreate", nullCreate);
    xn_RegisterServerEnum("parentEcho", parentEcho);
    xn_RegisterServerEnum("flagRange", flagRange);
    xn_RegisterServerEnum("throwCreate", throwCreate);
    xn_RegisterServerEnum("throwAt", throwAt);
    // The registered name differs from the function's: throwBadAlloc is already the helper that
    // throws.
    xn_RegisterServerEnum("throwBadAlloc", throwBadAllocAt);
    xn_RegisterServerEnum("throwBrowse", throwBrowse);
    xn_RegisterServerEnum("parentThrowAt", parentThrowAt);
    xn_RegisterServerEnum("raiseBrowse", raiseBrowse);
    xn_RegisterServerEnum("holdBytes", holdBytes);
    xn_RegisterServerEnum("blockForever", blockForever);
    xn_RegisterServerEnum("lockedRead", lockedRead);
  });
}
