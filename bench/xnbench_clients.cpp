// Walks of several clients on one server at once. Each client has a
// connection and a thread of its own, and all of them start together, so
// that the server serves them side by side; the walk lasts until the last
// one ends. One more client may walk beside them that answers the server's
// requests for its parent's crefs late.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/xnbench.h"
#include "client/xn_client.h"

namespace {

// The server asks a client for this many parent crefs at a time.
const int kParentRequestCrefs = 20;
// The slow client's range: far more than it can walk while the others run.
const int kSlowLast = 1 << 30;

int asInt(long long v) { return static_cast<int>(v); }

// Holds the clients' threads until the start, which all of them see at once.
class StartLine {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return go_; });
  }
  void go() {
    {
      std::lock_guard<std::mutex> hold(m_);
      go_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool go_ = false;
};

// One client's walk over its share first..last.
struct Client {
  xn_Enum* e = nullptr;
  long long first = 0, last = 0;
  long long yielded = 0, sum = 0;
  double end = 0;

  void walk() {
    long long s = 0, n = 0;
    for (short ok = e->first(); ok; ok = e->next()) {
      s += e->cref();
      ++n;
    }
    end = xnb_now();
    sum = s;
    yielded = n;
  }
  bool right() const { return yielded == last - first + 1 && sum == (first + last) * (last - first + 1) / 2; }
};

void closeAll(std::vector<Client>& clients) {
  for (Client& c : clients) {
    if (c.e) xn_kEnum(c.e);
  }
}

// Opens `clients` enumerators, each over its share of 1..count.
bool openClients(std::string const& address, int clients, int batch, long long count, int busyNs,
                 std::vector<Client>& out, std::string& error) {
  long long share = (count + clients - 1) / clients;
  for (int i = 0; i < clients; ++i) {
    Client c;
    c.first = i * share + 1;
    c.last = std::min<long long>((i + 1) * share, count);
    if (c.last < c.first) c.last = c.first - 1;  // an empty share: the range yields nothing
    std::vector<int> params{asInt(c.first), asInt(c.last)};
    if (busyNs > 0) params.push_back(busyNs);
    c.e = xnb_openEnum(address, nullptr, busyNs > 0 ? "busyRange" : "range", false, params, batch, error);
    if (!c.e) {
      closeAll(out);
      return false;
    }
    out.push_back(c);
  }
  return true;
}

// Walks the clients from one start, each on its thread; seconds from the
// start to the last one's end.
double walkTogether(std::vector<Client>& clients, std::vector<int> const& cpus) {
  StartLine line;
  std::vector<std::thread> threads;
  for (Client& c : clients) {
    threads.emplace_back([&line, &c, &cpus] {
      if (!cpus.empty()) xnb_pinTo(cpus);
      line.wait();
      c.walk();
    });
  }
  // Let every thread reach the start line, so that none starts late.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double start = xnb_now();
  line.go();
  for (std::thread& t : threads) t.join();
  double end = start;
  for (Client const& c : clients) end = std::max(end, c.end);
  return end - start;
}

// Ends a walk of several clients: checks and destroys them.
bool finish(std::vector<Client>& clients, double seconds, xnb_Walk& walk, std::string& error) {
  bool right = true;
  walk.crefs = 0;
  for (Client const& c : clients) {
    right = right && c.right();
    walk.crefs += c.yielded;
  }
  walk.seconds = seconds;
  closeAll(clients);
  if (xnb_takeLibraryError(error)) return false;
  if (!right) {
    error = "a client's walk yielded other crefs than expected";
    return false;
  }
  return true;
}

// Every every-th cref, from `every` on, answered late: each server request
// for parent crefs is answered with kParentRequestCrefs of them, the client
// calling next() after each, and the last next() of every answer sleeps.
class SlowParent : public xn_Enum {
 public:
  SlowParent(int every, int delayUs) : xn_Enum(nullptr, nullptr, nullptr), every_(every), delayUs_(delayUs) {}
  short first() override {
    cur_ = every_;
    calls_ = 0;
    return 1;
  }
  short next() override {
    if (++calls_ % kParentRequestCrefs == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs_));
    }
    if (cur_ > INT_MAX - every_) {
      cur_ = 0;
      return 0;
    }
    cur_ += every_;
    return 1;
  }
  int cref() override { return cur_; }

 private:
  int every_;
  int delayUs_;
  int cur_ = 0;
  long long calls_ = 0;
};

// The slow client's walk: 1.. without the parent's crefs, until `stop`.
// `started` is set once it has its first batch, or has failed to get one.
struct SlowClient {
  xn_Enum* e = nullptr;
  int every = 2;
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  bool right = true;
  long long yielded = 0;

  void walk() {
    long long expect = 1;
    short ok = e->first();
    started = true;
    for (; ok && !stop; ok = e->next()) {
      if (expect % every == 0) ++expect;
      right = right && e->cref() == expect;
      ++expect;
      ++yielded;
    }
    // Only a stop may end it: the range outlasts any run.
    right = right && ok;
  }
};

}  // namespace

bool xnb_clientsWalk(std::string const& address, int clients, int batch, long long count, int busyNs,
                     std::vector<int> const& cpus, xnb_Walk& walk, std::string& error) {
  std::vector<Client> all;
  if (!openClients(address, clients, batch, count, busyNs, all, error)) return false;
  double seconds = walkTogether(all, cpus);
  return finish(all, seconds, walk, error);
}

bool xnb_slowClientWalk(std::string const& address, int goodClients, int batch, long long count, bool slow,
                        int parentEvery, int slowParentUs, std::vector<int> const& cpus, xnb_Walk& walk,
                        std::string& error) {
  std::vector<Client> good;
  if (!openClients(address, goodClients, batch, count, 0, good, error)) return false;
  if (!slow) {
    double seconds = walkTogether(good, cpus);
    return finish(good, seconds, walk, error);
  }

  SlowClient s;
  s.every = std::max(2, parentEvery);  // a parent of every cref would leave nothing to walk
  SlowParent parent(s.every, slowParentUs);
  s.e = xnb_openEnum(address, &parent, "rangeMinusParent", false, {1, kSlowLast}, batch, error);
  if (!s.e) {
    closeAll(good);
    return false;
  }
  // The slow client is in the middle of its walk before the others start.
  std::thread slowThread([&s, &cpus] {
    if (!cpus.empty()) xnb_pinTo(cpus);
    s.walk();
  });
  while (!s.started) std::this_thread::sleep_for(std::chrono::microseconds(100));
  double seconds = walkTogether(good, cpus);
  s.stop = true;
  slowThread.join();
  long long slowCrefs = s.yielded;
  bool slowRight = s.right;
  xn_kEnum(s.e);
  if (!finish(good, seconds, walk, error)) return false;
  if (!slowRight) {
    error = "the slow client's walk yielded other crefs than expected, or ended after " + std::to_string(slowCrefs);
    return false;
  }
  return true;
}
