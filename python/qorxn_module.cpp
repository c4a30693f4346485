// qorxn._core: walks of remote enumerators and local set algebra for Python.
//
// A walk runs on a thread of its own, which makes every call into the
// library from its connects to its destroys; the Python thread that asks for
// a batch waits for it without the GIL, waking every 50 ms to let Python run
// its signal handlers, and ends the walk through the kill box when one
// raises (Ctrl-C). The walk's thread never touches a Python object.
//
// Local enumerators are kept as descriptions (a tree of nodes): each walk of
// one builds the library's enumerators afresh, so one description may be
// walked by several iterators, operands of several expressions and parents
// of several walks at once.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_credentials.h"
#include "client/xn_serverWalk.h"
#include "enum/xn_enum.h"
#include "enum/xn_enumOwner.h"
#include "enum/xn_setAlgebra.h"
#include "kernel/ko_service.h"
#include "kernel/ko_tls.h"
#include "kernel/kt_asyncProcessBox.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_errHdlr.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- buffers

// Ints in a block of malloc's, never cleared, grown by realloc (doubling:
// what is held is copied about once in all). Pages of a block of its own,
// fresh from the kernel, would cost a fault each; malloc's are the memory a
// process that walks again and again reuses.
class IntBuf {
 public:
  IntBuf() = default;
  ~IntBuf() { std::free(p_); }
  IntBuf(IntBuf&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  IntBuf& operator=(IntBuf&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  IntBuf(const IntBuf&) = delete;
  IntBuf& operator=(const IntBuf&) = delete;

  int* data() { return p_; }
  size_t size() const { return n_; }
  // Room for `cap` ints in all (what is held is kept).
  void reserve(size_t cap) {
    if (cap <= cap_) return;
    void* q = std::realloc(p_, cap * sizeof(int));
    if (q == nullptr) throw std::bad_alloc();
    p_ = static_cast<int*>(q);
    cap_ = cap;
  }
  // Room for `more` ints after those held, doubling at least.
  void reserveMore(size_t more) {
    if (n_ + more > cap_) reserve(std::max(n_ + more, cap_ * 2));
  }
  void setSize(size_t n) { n_ = n; }
  void append(const int* v, size_t n) {
    reserveMore(n);
    if (n > 0) std::memcpy(p_ + n_, v, n * sizeof(int));
    n_ += n;
  }

 private:
  int* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// Crefs held for Python through the buffer protocol: numpy.frombuffer and
// array('i') read them in place (numpy keeps this object alive as its base).
struct CrefBuffer {
  IntBuf data;
};

// The crefs as a numpy int32 array, or an array('i') without numpy.
py::object toArray(IntBuf&& crefs) {
  py::object holder = py::cast(CrefBuffer{std::move(crefs)});
  try {
    py::module_ numpy = py::module_::import("numpy");
    return numpy.attr("frombuffer")(holder, py::arg("dtype") = numpy.attr("int32"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
  }
  py::object array = py::module_::import("array").attr("array")("i");
  array.attr("frombytes")(py::memoryview(holder).attr("cast")("B"));
  return array;
}

py::object toArray(std::vector<int> const& crefs) {
  IntBuf buf;
  buf.append(crefs.data(), crefs.size());
  return toArray(std::move(buf));
}

// Crefs from a Python object: an int32 buffer (numpy array, array('i'),
// memoryview) is read in place; anything else is iterated as ints.
std::vector<int> crefsFrom(py::handle object) {
  if (PyObject_CheckBuffer(object.ptr())) {
    py::buffer buffer = py::reinterpret_borrow<py::buffer>(object);
    py::buffer_info info = buffer.request();
    if (info.ndim == 1 && info.itemsize == 4 &&
        (info.format == "i" || info.format == "l" || info.format == "=i" || info.format == "<i") &&
        (info.size == 0 || info.strides[0] == 4)) {
      const int* p = static_cast<const int*>(info.ptr);
      return std::vector<int>(p, p + info.size);
    }
  }
  std::vector<int> out;
  for (py::handle item : object) out.push_back(item.cast<int>());
  return out;
}

// ------------------------------------------------------------ local enums

struct Node;
using NodePtr = std::shared_ptr<const Node>;
struct Node {
  enum Kind { kRange, kArray, kDifference, kIntersection, kUnion } kind;
  int first = 0, last = -1;  // kRange
  std::vector<int> crefs;    // kArray: ascending, no repeats
  NodePtr a, b;              // the operands
};

// The library's enumerator tree for `node`; the caller destroys it with xn_krEnum.
xn_Enum* buildEnum(const Node& node) {
  switch (node.kind) {
    case Node::kRange: return xn_cEnumDummy(nullptr, node.first, node.last);
    case Node::kArray:
      // Sorted already: the factory copies without sorting again.
      return xn_cEnumArray(nullptr, const_cast<int*>(node.crefs.data()), static_cast<int>(node.crefs.size()), 1, 0);
    case Node::kDifference: return xn_cEnumForwardSubtract(buildEnum(*node.a), buildEnum(*node.b));
    case Node::kIntersection: return xn_cEnumIntersect(buildEnum(*node.a), buildEnum(*node.b));
    case Node::kUnion: return xn_cEnumUnion(buildEnum(*node.a), buildEnum(*node.b), 1);
  }
  return nullptr;
}

// Owns a built tree.
struct Tree {
  explicit Tree(xn_Enum* e) : root(e) {}
  ~Tree() {
    if (root != nullptr) xn_krEnum(root);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  xn_Enum* root;
};

// A local enumerator as Python sees it: an immutable description.
struct PyEnum {
  NodePtr node;
};

PyEnum makeRange(int first, int last) {
  auto n = std::make_shared<Node>();
  n->kind = Node::kRange;
  n->first = first;
  n->last = last;
  return PyEnum{n};
}

PyEnum makeArray(std::vector<int> crefs) {
  std::sort(crefs.begin(), crefs.end());
  crefs.erase(std::unique(crefs.begin(), crefs.end()), crefs.end());
  auto n = std::make_shared<Node>();
  n->kind = Node::kArray;
  n->crefs = std::move(crefs);
  return PyEnum{n};
}

PyEnum combine(Node::Kind kind, PyEnum const& a, PyEnum const& b) {
  auto n = std::make_shared<Node>();
  n->kind = kind;
  n->a = a.node;
  n->b = b.node;
  return PyEnum{n};
}

// A walk of a local tree, a chunk of crefs at a time.
class EnumCursor {
 public:
  explicit EnumCursor(NodePtr node) : node_(std::move(node)), tree_(buildEnum(*node_)) {}

  // The next cref, or false at the end.
  bool next(int& out) {
    if (pos_ >= chunk_.size() && !refill()) return false;
    out = chunk_[pos_++];
    return true;
  }
  // The first cref not below `target` from here on (consumed), or false.
  bool skipTo(int target, int& out) {
    while (pos_ < chunk_.size()) {
      int c = chunk_[pos_++];
      if (c >= target) {
        out = c;
        return true;
      }
    }
    if (ended_) return false;
    // The enumerator stands on the last cref handed out or passed (a skip
    // counts the cref stood on, so a target not above it is a next()), or
    // has not started.
    short ok;
    if (!started_) {
      ok = tree_.root->first() && tree_.root->skipCref(target);
    } else {
      ok = target > tree_.root->cref() ? tree_.root->skipCref(target) : tree_.root->next();
    }
    started_ = true;
    chunk_.clear();
    pos_ = 0;
    if (!ok) {
      ended_ = true;
      return false;
    }
    out = tree_.root->cref();
    return true;
  }
  // Every cref from here on.
  std::vector<int> rest() {
    std::vector<int> out(chunk_.begin() + static_cast<long>(pos_), chunk_.end());
    pos_ = chunk_.size();
    while (refill()) {
      out.insert(out.end(), chunk_.begin(), chunk_.end());
      pos_ = chunk_.size();
    }
    return out;
  }

 private:
  bool refill() {
    if (ended_) return false;
    chunk_.resize(kChunk);
    int n = 0;
    if (!started_) {
      started_ = true;
      if (!tree_.root->first()) {
        ended_ = true;
        chunk_.clear();
        pos_ = 0;
        return false;
      }
      chunk_[0] = tree_.root->cref();
      n = 1;
    }
    int got = tree_.root->fillCrefs(chunk_.data() + n, kChunk - n);
    n += got;
    if (n < kChunk) ended_ = true;
    chunk_.resize(static_cast<size_t>(n));
    pos_ = 0;
    return n > 0;
  }
  static constexpr int kChunk = 4096;
  NodePtr node_;  // kept: the tree copies arrays, but the description stays whole
  Tree tree_;
  std::vector<int> chunk_;
  size_t pos_ = 0;
  bool started_ = false;
  bool ended_ = false;
};

// ------------------------------------------------------------------ errors

// kBaseFailure: a failure of this side's settings, before any server.
enum FailKind { kNoFailure, kServerFailure, kProtocolFailure, kTimeoutFailure, kAuthFailure, kBaseFailure };

struct Failure {
  FailKind kind = kNoFailure;
  std::string text;
  std::string server;
};

// The package's exception classes (qorxn/__init__.py hands them over at
// import): ServerError, ProtocolError, TimeoutError, AuthenticationError and
// Error; read and written under the GIL only.
constexpr int kErrorClasses = 5;
py::object* gErrorClasses[kErrorClasses] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// The exception of a failure of this kind: a reply this side could not read
// is a ProtocolError, a wait past its bound a TimeoutError, a refused or
// required authentication an AuthenticationError, the rest (a server's error
// reply of any kind among them) a ServerError.
FailKind kindOf(ku_errKind kind) {
  if (kind == ku_errKind::protocol) return kProtocolFailure;
  if (kind == ku_errKind::timeout) return kTimeoutFailure;
  if (kind == ku_errKind::unauthenticated) return kAuthFailure;
  return kServerFailure;
}

[[noreturn]] void raiseFailure(Failure const& f) {
  int index = f.kind == kProtocolFailure  ? 1
              : f.kind == kTimeoutFailure ? 2
              : f.kind == kAuthFailure    ? 3
              : f.kind == kBaseFailure    ? 4
                                          : 0;
  std::string message = f.server.empty() ? f.text : f.server + ": " + f.text;
  if (gErrorClasses[index] == nullptr) throw std::runtime_error(message);
  py::object error = (*gErrorClasses[index])(message, f.server);
  PyErr_SetObject(error.get_type().ptr(), error.ptr());
  throw py::error_already_set();
}

// Set on the threads that run walks: their reports are the walk's failure,
// raised in Python, and go to no sink.
thread_local bool tWalkThread = false;

ku_reportSink gPreviousMessageSink;

// The message sink of the process while the module is loaded: the walks over
// several servers send their failures as messages, which the walk raises in
// Python instead; every other message goes where it went before.
void installMessageSink() {
  gPreviousMessageSink = ku_setMessageSink([](ku_msgProj project, ku_str const& tag, ku_str const& text) {
    if (tWalkThread) return;
    if (gPreviousMessageSink) {
      gPreviousMessageSink(project, tag, text);
    } else {
      std::fprintf(stderr, "message [%d] %s: %s\n", project, tag.c_str(), text.c_str());
    }
  });
}

// ------------------------------------------------------------------- walks

// A client of the walk: a time-out gives the wait up (the library's own
// raises and waits on), and the batches are walked in bulk as the library's.
template <class Base>
class WalkClient : public Base {
 public:
  WalkClient(ko_File* file, xn_Enum* parent, ku_str const& name) : Base(file, parent, name) {
    this->xn_declareLibraryWalk();
  }
  void xn_TimeoutAction() override {
    timedOut = true;
    this->xn_abandonWait();
  }
  bool timedOut = false;
};

struct WalkRequest {
  std::vector<std::string> servers;
  std::string name;
  std::vector<int> params;
  int batch = 10000;
  bool split = false;
  bool hints = false;
  bool ordered = false;
  bool distinct = false;
  NodePtr parent;
  bool hasSkip = false;
  int skipTo = 0;
  int pipeline = 0;        // 0: the library's default
  double timeout = 0;      // seconds; 0: the library's default
  int ahead = 2;           // batches made ahead of the caller; 0: no bound
  bool parentFlow = true;  // the parent streams where the servers grant it
  bool compress = true;    // offer packed batches
  // This walk's TLS context (null: as the addresses say) and credentials
  // (an empty user: none); both belong to this walk alone.
  std::shared_ptr<ko_tlsContext> tls;
  xn_credentials credentials;
};

struct Batch {
  IntBuf crefs, frag, conf, map;
};

// first..last in `parts` contiguous parts whose sizes differ by at most one,
// the larger first; parts past the end are empty (first > last).
std::vector<std::pair<int, int>> splitRange(int first, int last, int parts) {
  std::vector<std::pair<int, int>> out;
  long long total = static_cast<long long>(last) - first + 1;
  if (total <= 0) {
    out.assign(static_cast<size_t>(parts), {first, last});
    return out;
  }
  long long base = total / parts, extra = total % parts;
  long long at = first;
  for (int i = 0; i < parts; ++i) {
    long long size = base + (i < extra ? 1 : 0);
    if (size == 0) {
      out.push_back(last < INT_MAX ? std::make_pair(last + 1, last) : std::make_pair(INT_MAX, INT_MAX - 1));
      continue;
    }
    out.push_back({static_cast<int>(at), static_cast<int>(at + size - 1)});
    at += size;
  }
  return out;
}

class WalkCore {
 public:
  explicit WalkCore(WalkRequest request) : request_(std::move(request)), ahead_(request_.ahead) {
    thread_ = std::thread([this] { run(); });
  }
  ~WalkCore() { closeNoGil(); }
  WalkCore(const WalkCore&) = delete;
  WalkCore& operator=(const WalkCore&) = delete;

  // The next batch (GIL held on entry); false at the end. Raises the walk's
  // failure, and KeyboardInterrupt (or what a signal handler raised).
  bool take(Batch& out) {
    Failure failure;
    {
      py::gil_scoped_release release;
      if (!waitFor([this] { return !queue_.empty() || ended_; })) return false;
      std::lock_guard<std::mutex> guard(lock_);
      if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return true;
      }
      failure = failure_;
      failure_.kind = kNoFailure;  // raised once
    }
    if (failure.kind != kNoFailure) raiseFailure(failure);
    return false;
  }

  // Every batch left, as one (GIL held on entry).
  Batch takeAll() {
    Batch all;
    Failure failure;
    {
      py::gil_scoped_release release;
      {
        // Every batch is wanted now: the thread makes them without waiting.
        std::lock_guard<std::mutex> guard(lock_);
        ahead_ = 0;
      }
      cv_.notify_all();
      waitFor([this] { return ended_; });
      std::lock_guard<std::mutex> guard(lock_);
      for (Batch& b : queue_) {
        if (all.crefs.size() == 0) {
          all = std::move(b);
          continue;
        }
        all.crefs.append(b.crefs.data(), b.crefs.size());
        if (request_.hints) {
          all.frag.append(b.frag.data(), b.frag.size());
          all.conf.append(b.conf.data(), b.conf.size());
          all.map.append(b.map.data(), b.map.size());
        }
      }
      queue_.clear();
      cv_.notify_all();
      failure = failure_;
      failure_.kind = kNoFailure;
    }
    if (failure.kind != kNoFailure) raiseFailure(failure);
    return all;
  }

  // Ends the walk and joins its thread (GIL held on entry).
  void close() {
    py::gil_scoped_release release;
    closeNoGil();
  }

  bool hints() const { return request_.hints; }

 private:
  // Waits for `ready` without the GIL, running Python's signal handlers
  // every 50 ms; a handler that raises kills the walk and its exception goes
  // on. False when the walk was interrupted before.
  template <class Ready>
  bool waitFor(Ready ready) {
    std::unique_lock<std::mutex> lk(lock_);
    if (interrupted_) return false;
    while (!cv_.wait_for(lk, std::chrono::milliseconds(50), ready)) {
      lk.unlock();
      {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
          {
            std::lock_guard<std::mutex> guard(lock_);
            interrupted_ = true;
            stop_ = true;
          }
          kill_.kt_asyncKill();
          cv_.notify_all();
          throw py::error_already_set();
        }
      }
      lk.lock();
    }
    return true;
  }

  void closeNoGil() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
      // A batch in the making is waited for no more: its connections are
      // dropped (the servers drop their enumerators with them). A walk
      // between batches ends with its destroy exchanges.
      if (busy_ || !ready_) kill_.kt_asyncKill();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    tWalkThread = true;
    Failure reported;
    ku_conHdlrScope handler([&reported](ku_msgProj, ku_str const&, ku_str const& text) {
      if (reported.kind != kNoFailure) return;
      const ku_reportSubjectInfo* subject = ku_reportSubject();
      reported.kind = kindOf(ku_reportKind());
      reported.text = text.str();
      reported.server = subject != nullptr ? subject->server.str() : std::string();
    });
    Failure failure;
    try {
      bool set = setup(reported, failure);
      {
        std::lock_guard<std::mutex> guard(lock_);
        ready_ = set;
      }
      if (set) {
        Batch making;  // the batch being filled
        for (;;) {
          {
            std::unique_lock<std::mutex> lk(lock_);
            cv_.wait(lk, [this] { return stop_ || ahead_ == 0 || static_cast<int>(queue_.size()) < ahead_; });
            if (stop_) break;
            busy_ = true;
          }
          bool more = fill(making);
          bool last = !more;
          if (last) failure = walkFailure(reported);
          std::lock_guard<std::mutex> guard(lock_);
          busy_ = false;
          // While every batch is wanted at once, they grow one buffer, and
          // the caller, who waits for the end alone, is not woken per batch.
          bool pushed = (last || ahead_ != 0) && making.crefs.size() > 0;
          if (pushed) queue_.push_back(std::move(making));
          if (ahead_ != 0) making = Batch();
          if (last) {
            if (!interrupted_) failure_ = failure;
            ended_ = true;
            cv_.notify_all();
            break;
          }
          if (pushed) cv_.notify_all();
        }
      }
    } catch (std::exception const& e) {
      failure = Failure{kServerFailure, e.what(), std::string()};
    } catch (...) {
      failure = Failure{kServerFailure, "the walk failed", std::string()};
    }
    teardown();
    std::lock_guard<std::mutex> guard(lock_);
    if (!ended_) {
      if (!interrupted_ && !stop_) failure_ = failure;
      ended_ = true;
    }
    cv_.notify_all();
  }

  // Connects, creates the enumerators and makes the walk; false with the
  // failure when any of that failed.
  bool setup(Failure& reported, Failure& failure) {
    size_t count = request_.servers.size();
    std::vector<std::pair<int, int>> parts;
    if (request_.split) parts = splitRange(request_.params[0], request_.params[1], static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
      std::string const& server = request_.servers[i];
      if (kill_.kt_asyncKillCheck()) return false;
      ko_File* file = connect(server);
      if (file == nullptr) {
        failure = reported.kind != kNoFailure ? reported : Failure{kServerFailure, "cannot connect", server};
        if (failure.server.empty()) failure.server = server;
        return false;
      }
      xn_Enum* parent = nullptr;
      if (request_.parent) {
        parent = buildEnum(*request_.parent);
        // Each server is given the parent crefs of its own part.
        if (request_.split) parent = xn_cEnumIntersect(parent, xn_cEnumDummy(nullptr, parts[i].first, parts[i].second));
        parents_.push_back(parent);
      }
      xn_ClientEnum* c;
      if (request_.hints) {
        c = new WalkClient<xn_ClientHintEnum>(file, parent, ku_str(request_.name));
      } else {
        c = new WalkClient<xn_ClientEnum>(file, parent, ku_str(request_.name));
      }
      clients_.push_back(c);
      for (size_t j = 0; j < request_.params.size(); ++j) {
        int value = request_.params[j];
        if (request_.split && j < 2) value = j == 0 ? parts[i].first : parts[i].second;
        file->writeInt(value);
      }
      c->xn_SetKillBox(&kill_);
      if (request_.timeout > 0) {
        double us = request_.timeout * 1e6;
        c->timeout = us >= 2147e6 ? 2147000000 : us < 1 ? 1 : static_cast<int>(us);
      }
      c->xn_DoneClientInfo();
      if (c->failed() || c->slot < 0) {
        failure = clientFailure(c, reported);
        // No slot: there is nothing to destroy, and a refusing server may
        // have closed the connection already.
        c->xn_dropQuietly();
        return false;
      }
      c->xn_SetBufferSize(request_.batch);
      if (request_.pipeline > 0) c->xn_SetPipelineDepth(request_.pipeline);
      c->xn_SetParentFlow(request_.parentFlow);
    }
    if (count == 1 && !request_.ordered && !request_.distinct) {
      walk_ = clients_[0];
      single_ = clients_[0];
    } else {
      ku_VecT<xn_ClientEnum*> handed;
      for (xn_ClientEnum* c : clients_) handed.ku_append(c);
      if (request_.ordered || request_.distinct) {
        servers_ = new xn_ClientMergeEnum(&handed, &kill_, request_.distinct);
      } else {
        servers_ = new xn_ClientArrayEnum(&handed, &kill_);
      }
      walk_ = servers_;
    }
    clients_.clear();  // owned by the walk now
    return true;
  }

  // A connection to `server` with this walk's TLS and credentials; without
  // either, as the process connects (packed batches as `compress` says).
  ko_File* connect(std::string const& server) {
    if (request_.tls) return xn_connectToService(ku_str(server), request_.credentials, request_.compress, request_.tls);
    if (!request_.credentials.user.empty())
      return xn_connectToService(ku_str(server), request_.credentials, request_.compress);
    return request_.compress ? xn_connectToService(ku_str(server))
                             : xn_connectToService(ku_str(server), xn_credentials{}, false);
  }

  Failure clientFailure(xn_ClientEnum* c, Failure const& reported) {
    Failure f;
    bool timedOut = request_.hints ? static_cast<WalkClient<xn_ClientHintEnum>*>(c)->timedOut
                                   : static_cast<WalkClient<xn_ClientEnum>*>(c)->timedOut;
    if (c->failed()) {
      f.kind = timedOut ? kTimeoutFailure : kindOf(c->failedKind());
      f.text = c->failedText().str();
      f.server = c->failedServer().str();
    } else if (reported.kind != kNoFailure) {
      f = reported;
    } else {
      f.kind = timedOut ? kTimeoutFailure : kServerFailure;
      f.text = timedOut ? "No reply from the server in time" : "the enumerator could not be created";
    }
    if (timedOut && f.text.empty()) f.text = "No reply from the server in time";
    if (f.server.empty()) f.server = c->xn_server().str();
    return f;
  }

  Failure walkFailure(Failure const& reported) {
    if (kill_.kt_asyncKillCheck()) return Failure();
    if (single_ != nullptr) {
      bool timedOut = request_.hints ? static_cast<WalkClient<xn_ClientHintEnum>*>(single_)->timedOut
                                     : static_cast<WalkClient<xn_ClientEnum>*>(single_)->timedOut;
      if (single_->failed() || timedOut) return clientFailure(single_, reported);
      return Failure();
    }
    Failure f;
    if (servers_ != nullptr && servers_->failed()) {
      f = Failure{kindOf(servers_->failedKind()), servers_->failedText().str(), servers_->failedServer().str()};
    }
    return f;
  }

  // The next batch's crefs appended to b; false once the walk is over.
  bool fill(Batch& b) {
    int max = request_.batch;
    size_t at = b.crefs.size();
    b.crefs.reserveMore(static_cast<size_t>(max));
    if (request_.hints) {
      b.frag.reserve(b.crefs.size() + static_cast<size_t>(max));
      b.conf.reserve(b.crefs.size() + static_cast<size_t>(max));
      b.map.reserve(b.crefs.size() + static_cast<size_t>(max));
    }
    int* crefs = b.crefs.data() + at;
    int* frag = request_.hints ? b.frag.data() + at : nullptr;
    int* conf = request_.hints ? b.conf.data() + at : nullptr;
    int* map = request_.hints ? b.map.data() + at : nullptr;
    int n = 0;
    if (!started_) {
      started_ = true;
      short ok = walk_->first();
      if (ok && request_.hasSkip) ok = walk_->skipCref(request_.skipTo);
      if (ok) {
        crefs[0] = walk_->cref();
        if (request_.hints) {
          frag[0] = walk_->fragIndex();
          conf[0] = walk_->confIndex();
          map[0] = walk_->mapIndex();
        }
        n = 1;
      } else {
        max = 0;
      }
    }
    if (n < max) {
      if (request_.hints) {
        n += walk_->fillHintCrefs(crefs + n, frag + n, conf + n, map + n, max - n);
      } else {
        n += walk_->fillCrefs(crefs + n, max - n);
      }
    }
    b.crefs.setSize(at + static_cast<size_t>(n));
    if (request_.hints) {
      b.frag.setSize(at + static_cast<size_t>(n));
      b.conf.setSize(at + static_cast<size_t>(n));
      b.map.setSize(at + static_cast<size_t>(n));
    }
    return n == request_.batch;
  }

  void teardown() {
    if (walk_ != nullptr) xn_kEnum(walk_);
    for (xn_ClientEnum* c : clients_) {
      xn_Enum* e = c;
      xn_kEnum(e);
    }
    clients_.clear();
    for (xn_Enum*& p : parents_) xn_krEnum(p);
    parents_.clear();
  }

  WalkRequest request_;
  kt_asyncProcessBox kill_;

  // The walk's thread alone uses these.
  std::vector<xn_ClientEnum*> clients_;  // owned until the walk takes them
  std::vector<xn_Enum*> parents_;        // owned: the parents' trees
  xn_Enum* walk_ = nullptr;              // owned
  xn_ClientEnum* single_ = nullptr;      // walk_, for a walk of one client
  xn_serverWalk* servers_ = nullptr;     // walk_, for a walk of several clients or an ordered one
  bool started_ = false;

  // lock_ guards what the two threads share: the batches made, and the flags.
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  Failure failure_;
  bool ended_ = false;  // no batch will be added
  bool stop_ = false;   // the caller closed the walk
  // The connections are made and their creates answered: a close between
  // batches may end them with their destroy exchanges. Before, as while a
  // batch is made, a close drops them (a create waits on its server).
  bool ready_ = false;
  bool busy_ = false;         // a batch is in the making
  bool interrupted_ = false;  // a signal handler raised while waiting
  int ahead_;                 // batches the thread makes ahead of the caller; 0: no bound

  std::thread thread_;  // last: started once the rest is made
};

py::object batchToPython(Batch&& b, bool hints) {
  if (!hints) return toArray(std::move(b.crefs));
  return py::make_tuple(toArray(std::move(b.crefs)), toArray(std::move(b.frag)), toArray(std::move(b.conf)),
                        toArray(std::move(b.map)));
}

// Holds a walk for Python.
struct PyWalk {
  std::unique_ptr<WalkCore> core;
};

// A bulk walk in C++ alone, for the benchmark's reference: the crefs
// counted, the seconds taken. With `collect` the set is gathered into one
// std::vector as it comes (what a C++ program that wants the whole set
// does); otherwise every batch lands in the same buffer.
std::pair<long long, double> benchWalk(std::string const& server, std::string const& name, std::vector<int> params,
                                       int batch, int pipeline, bool collect) {
  py::gil_scoped_release release;
  auto start = std::chrono::steady_clock::now();
  long long total = 0;
  ko_File* file = xn_connectToService(ku_str(server));
  if (file == nullptr) return {-1, 0};
  xn_Enum* e = new xn_ClientEnum(file, nullptr, ku_str(name));
  auto* c = static_cast<xn_ClientEnum*>(e);
  for (int p : params) file->writeInt(p);
  c->xn_DoneClientInfo();
  c->xn_SetBufferSize(batch);
  if (pipeline > 0) c->xn_SetPipelineDepth(pipeline);
  std::vector<int> out(static_cast<size_t>(batch));
  if (e->first()) {
    out[0] = e->cref();
    total = 1;
    for (;;) {
      if (collect && out.size() < static_cast<size_t>(total + batch)) out.resize(static_cast<size_t>(total + batch));
      int n = e->fillCrefs(out.data() + (collect ? total : 0), batch);
      total += n;
      if (n < batch) break;
    }
  }
  bool failed = c->failed();
  xn_kEnum(e);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {failed ? -1 : total, seconds};
}

// ------------------------------------------------------------------ serving

// Factories written in Python. The library's factory is a plain function
// that is not told the name it was registered under, so each Python factory
// gets one of kMaxPyFactories fixed functions, which knows its slot.
constexpr int kMaxPyFactories = 128;
struct PyFactory {
  std::string name;
  int paramCount = 0;
  py::object* function = nullptr;  // never freed: the kernel keeps registrations for the process's life
};
// gFactoryLock guards gFactories and gFactoryCount: the serving threads read
// a slot while Python may register the next one.
std::mutex gFactoryLock;
PyFactory gFactories[kMaxPyFactories];
int gFactoryCount = 0;

const char kPyFactoryTag[] = "qorxnFactoryError";

void refuse(std::string const& text) { ku_err(0, 8).ku_raiseErr(kPyFactoryTag) << ku_str(text); }

// Reads the slot's parameters, then calls its Python function with the GIL
// taken for that call and the conversion of what it returned: a local
// enumerator (its tree built here, owned by the enumerator returned) or an
// iterable or int32 array of crefs (sorted, repeats removed). The client's
// parent is not offered to Python; the server destroys it as ever.
xn_Enum* callPyFactory(int slot, xn_Enum* parent, ko_File* stream) {
  PyFactory factory;
  {
    std::lock_guard<std::mutex> guard(gFactoryLock);
    factory = gFactories[slot];
  }
  std::vector<int> params(static_cast<size_t>(factory.paramCount));
  for (size_t i = 0; i < params.size(); ++i) {
    if (!stream->readInt(params[i])) {
      refuse(factory.name + ": cannot read parameter " + std::to_string(i + 1));
      return nullptr;
    }
  }
  std::string error;
  NodePtr node;
  std::vector<int> crefs;
  {
    py::gil_scoped_acquire gil;
    try {
      py::tuple args(params.size());
      for (size_t i = 0; i < params.size(); ++i) args[i] = py::int_(params[i]);
      py::object result = (*factory.function)(*args);
      if (py::isinstance<PyEnum>(result)) {
        node = result.cast<PyEnum>().node;
      } else {
        crefs = crefsFrom(result);
      }
    } catch (py::error_already_set& e) {
      // One line, "name: Type: text", without the traceback.
      error = factory.name + ": " + py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
              py::str(e.value()).cast<std::string>();
    } catch (std::exception& e) {
      error = factory.name + ": " + e.what();
    }
  }
  if (!error.empty()) {
    refuse(error);
    return nullptr;
  }
  if (node) return xn_cEnumOwner(buildEnum(*node), parent);
  return xn_cEnumArray(nullptr, crefs.data(), static_cast<int>(crefs.size()), 0, 0);
}

template <int I>
xn_Enum* pyFactoryAt(ko_client*, xn_Enum* parent, ko_File* stream) {
  return callPyFactory(I, parent, stream);
}

template <int... I>
constexpr std::array<xn_enumFactory, sizeof...(I)> pyFactoryTable(std::integer_sequence<int, I...>) {
  return {{&pyFactoryAt<I>...}};
}
const std::array<xn_enumFactory, kMaxPyFactories> kPyFactoryFunctions =
    pyFactoryTable(std::make_integer_sequence<int, kMaxPyFactories>());

// The process's one enumeration service, served on a thread of its own.
// Its state belongs to the Python object that made it, under the GIL.
class PyServer {
 public:
  PyServer(std::string const& listen, int threads) {
    static bool made = false;
    if (made) throw std::runtime_error("a process serves one qorxn.Server (the kernel binds its service address once)");
    ku_setTagTemplate(kPyFactoryTag, "%s");
    ko_setServiceAddress(ku_str(listen));
    ko_setServeThreads(threads < 1 ? 1 : threads);
    {
      // The kernel raises why the address cannot be bound.
      std::string why;
      ku_conHdlrScope handler([&why](ku_msgProj, ku_str const&, ku_str const& text) {
        if (why.empty()) why = text.str();
      });
      xn_startEnumService();
      if (ko_servicePort() < 0) throw std::runtime_error(why.empty() ? "cannot listen on " + listen : why);
    }
    made = true;
  }
  ~PyServer() { stopNoGil(); }
  PyServer(const PyServer&) = delete;
  PyServer& operator=(const PyServer&) = delete;

  void add(std::string const& name, py::object function, int paramCount) {
    int slot;
    {
      std::lock_guard<std::mutex> guard(gFactoryLock);
      for (int i = 0; i < gFactoryCount; ++i) {
        if (gFactories[i].name == name)
          throw py::value_error("an enumerator named '" + name + "' is registered already");
      }
      if (gFactoryCount == kMaxPyFactories) throw std::runtime_error("too many enumerators written in Python");
      slot = gFactoryCount++;
      gFactories[slot] = PyFactory{name, paramCount, new py::object(std::move(function))};
    }
    xn_RegisterServerEnum(ku_str(name), kPyFactoryFunctions[static_cast<size_t>(slot)], paramCount);
  }

  void start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([] { ko_runServices(); });
  }
  void stop() {
    py::gil_scoped_release release;
    stopNoGil();
  }
  int port() const { return ko_servicePort(); }
  std::string address() const { return ko_serviceBoundAddress().str(); }

 private:
  void stopNoGil() {
    if (!thread_.joinable()) return;
    ko_stopServices();
    thread_.join();
  }
  std::thread thread_;
};

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled part of qorxn: walks of remote enumerators and local set algebra.";
  installMessageSink();

  py::class_<CrefBuffer>(m, "_CrefBuffer", py::buffer_protocol())
      .def_buffer([](CrefBuffer& b) {
        // A buffer never allocated still gives a pointer to nothing.
        static int none = 0;
        int* p = b.data.data() != nullptr ? b.data.data() : &none;
        return py::buffer_info(p, sizeof(int), py::format_descriptor<int>::format(), 1,
                               {static_cast<py::ssize_t>(b.data.size())}, {static_cast<py::ssize_t>(sizeof(int))});
      })
      .def("__len__", [](CrefBuffer const& b) { return b.data.size(); });

  m.def(
      "_set_errors",
      [](py::object server, py::object protocol, py::object timeout, py::object auth, py::object base) {
        py::object* classes[kErrorClasses] = {new py::object(server), new py::object(protocol), new py::object(timeout),
                                              new py::object(auth), new py::object(base)};
        for (int i = 0; i < kErrorClasses; ++i) {
          delete gErrorClasses[i];
          gErrorClasses[i] = classes[i];
        }
      },
      "Sets the exception classes the walks raise (called once by the package).");

  py::class_<EnumCursor>(m, "EnumIterator", "An iterator over a local enumerator's crefs, in ascending order.")
      .def(
          "__iter__", [](EnumCursor& self) -> EnumCursor& { return self; }, py::return_value_policy::reference_internal)
      .def("__next__",
           [](EnumCursor& self) {
             int c;
             if (!self.next(c)) throw py::stop_iteration();
             return c;
           })
      .def(
          "skip_to",
          [](EnumCursor& self, int target) -> py::object {
            int c;
            if (!self.skipTo(target, c)) return py::none();
            return py::int_(c);
          },
          py::arg("cref"),
          "Moves to the first cref not below `cref` and returns it (None at the end); iteration goes on after it.")
      .def(
          "to_numpy", [](EnumCursor& self) { return toArray(self.rest()); },
          "The crefs not yet yielded, as a numpy int32 array (array('i') without numpy).");

  py::class_<PyEnum>(m, "Enum",
                     "A local enumerator: an ascending set of crefs, walked afresh by each iteration.\n\n"
                     "Made by qorxn.range and qorxn.array, and by a - b (difference), a & b (intersection) "
                     "and a | b (union) of two of them.")
      .def("__sub__", [](PyEnum const& a, PyEnum const& b) { return combine(Node::kDifference, a, b); })
      .def("__and__", [](PyEnum const& a, PyEnum const& b) { return combine(Node::kIntersection, a, b); })
      .def("__or__", [](PyEnum const& a, PyEnum const& b) { return combine(Node::kUnion, a, b); })
      .def("__iter__", [](PyEnum const& e) { return new EnumCursor(e.node); })
      .def(
          "skip_to",
          [](PyEnum const& e, int target) { return combine(Node::kIntersection, e, makeRange(target, INT_MAX)); },
          py::arg("cref"), "The crefs of this enumerator not below `cref` (walked with one skip).")
      .def(
          "to_numpy", [](PyEnum const& e) { return toArray(EnumCursor(e.node).rest()); },
          "Every cref, as a numpy int32 array (array('i') without numpy).")
      .def("__repr__", [](PyEnum const& e) {
        switch (e.node->kind) {
          case Node::kRange:
            return "qorxn.range(" + std::to_string(e.node->first) + ", " + std::to_string(e.node->last) + ")";
          case Node::kArray: return "qorxn.array(<" + std::to_string(e.node->crefs.size()) + " crefs>)";
          default: return std::string("<qorxn.Enum expression>");
        }
      });

  m.def("range", &makeRange, py::arg("first"), py::arg("last"),
        "The crefs first..last, both included (empty when first > last).");
  m.def(
      "array", [](py::object crefs) { return makeArray(crefsFrom(crefs)); }, py::arg("crefs"),
      "The crefs of an iterable of ints or an int32 buffer (numpy array), sorted, repeats removed.");

  py::class_<PyWalk>(m, "_Walk")
      .def(py::init([](std::vector<std::string> servers, std::string name, std::vector<int> params, int batch,
                       bool split, bool hints, bool ordered, bool distinct, py::object parent, py::object skipTo,
                       int pipeline, double timeout, int ahead, bool parentFlow, bool compress, bool tls,
                       std::string tlsCa, std::string tlsCert, std::string tlsKey, std::string user,
                       std::string password) {
             if (servers.empty()) throw py::value_error("no server given");
             if (batch < 1) throw py::value_error("batch must be at least 1");
             if (split && params.size() < 2) throw py::value_error("split needs the first and last cref");
             WalkRequest request;
             request.servers = std::move(servers);
             request.name = std::move(name);
             request.params = std::move(params);
             request.batch = batch;
             request.split = split;
             request.hints = hints;
             request.ordered = ordered;
             request.distinct = distinct;
             if (!parent.is_none()) {
               if (py::isinstance<PyEnum>(parent)) {
                 request.parent = parent.cast<PyEnum>().node;
               } else {
                 request.parent = makeArray(crefsFrom(parent)).node;
               }
             }
             if (!skipTo.is_none()) {
               request.hasSkip = true;
               request.skipTo = skipTo.cast<int>();
             }
             request.pipeline = pipeline;
             request.timeout = timeout;
             request.ahead = ahead;
             request.parentFlow = parentFlow;
             request.compress = compress;
             if (tls || !tlsCa.empty() || !tlsCert.empty()) {
               // A context of this walk's own: the files are read here, once,
               // and a bad one is told before any connect.
               ko_tlsClientOptions options;
               options.caFile = tlsCa;
               options.certFile = tlsCert;
               options.keyFile = tlsKey;
               std::string why;
               request.tls = ko_tlsClientContext(options, &why);
               if (!request.tls) raiseFailure(Failure{kBaseFailure, "tls: " + why, std::string()});
             }
             request.credentials.user = std::move(user);
             request.credentials.password = std::move(password);
             auto* w = new PyWalk;
             w->core.reset(new WalkCore(std::move(request)));
             return w;
           }),
           py::arg("servers"), py::arg("name"), py::arg("params"), py::arg("batch"), py::arg("split"), py::arg("hints"),
           py::arg("ordered"), py::arg("distinct"), py::arg("parent"), py::arg("skip_to"), py::arg("pipeline"),
           py::arg("timeout"), py::arg("ahead"), py::arg("parent_flow") = true, py::arg("compress") = true,
           py::arg("tls") = false, py::arg("tls_ca") = "", py::arg("tls_cert") = "", py::arg("tls_key") = "",
           py::arg("user") = "", py::arg("password") = "")
      .def("next_batch",
           [](PyWalk& w) -> py::object {
             if (!w.core) return py::none();
             Batch b;
             if (!w.core->take(b)) return py::none();
             return batchToPython(std::move(b), w.core->hints());
           })
      .def("take_all",
           [](PyWalk& w) -> py::object {
             if (!w.core) return py::none();
             Batch b = w.core->takeAll();
             return batchToPython(std::move(b), w.core->hints());
           })
      .def("close", [](PyWalk& w) {
        if (!w.core) return;
        w.core->close();
        py::gil_scoped_release release;
        w.core.reset();
      });

  py::class_<PyServer>(m, "_Server")
      .def(py::init<std::string const&, int>(), py::arg("listen"), py::arg("threads"))
      .def("add", &PyServer::add, py::arg("name"), py::arg("function"), py::arg("params"))
      .def("start", &PyServer::start)
      .def("stop", &PyServer::stop)
      .def_property_readonly("port", &PyServer::port)
      .def_property_readonly("address", &PyServer::address);

  m.def("_bench_walk", &benchWalk, py::arg("server"), py::arg("name"), py::arg("params"), py::arg("batch"),
        py::arg("pipeline"), py::arg("collect"),
        "A walk in C++ alone (fillCrefs into one buffer): (crefs, seconds); -1 crefs on failure.");
}
