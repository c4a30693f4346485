// The client's side of a walk alone: an xn_ClientEnum against a peer thread
// that answers every batch request at once with a reply made in advance, over
// a socket pair. What remains is the client's reading and walking of batches.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "client/xn_client.h"
#include "protocol/xn_protocol.h"

namespace {

void put(std::vector<unsigned char>& out, unsigned value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Answers the create with slot 0, `batches` batch requests with `batch`
// crefs each, later ones with an empty batch, and the destroy with OK.
void peer(int fd, int batch, int batches) {
  std::vector<unsigned char> slotReply, full, empty, destroyed;
  put(slotReply, 1, 2);
  put(slotReply, 0, 4);
  put(full, 1, 2);
  put(full, static_cast<unsigned>(batch), 4);
  for (int i = 0; i < batch; ++i) put(full, static_cast<unsigned>(i + 1), 4);
  put(empty, 1, 2);
  put(empty, 0, 4);
  put(destroyed, 1, 2);
  std::vector<unsigned char> in;
  unsigned char buf[4096];
  bool created = false;
  int served = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    in.insert(in.end(), buf, buf + r);
    for (;;) {
      if (!created) {
        const unsigned char magic[4] = {0x58, 0x4E, 0x45, 0x31};
        auto at = std::search(in.begin(), in.end(), magic, magic + 4);
        if (at == in.end()) break;
        in.erase(in.begin(), at + 4);
        created = true;
        if (!writeAll(fd, slotReply)) return;
        continue;
      }
      if (in.size() < 2) break;
      short code = static_cast<short>((in[0] << 8) | in[1]);
      size_t size = code == XN_CLIENT_DESTROY_ENUM ? 6 : 10;
      if (in.size() < size) break;
      in.erase(in.begin(), in.begin() + static_cast<long>(size));
      if (code == XN_CLIENT_DESTROY_ENUM) {
        writeAll(fd, destroyed);
        return;
      }
      if (!writeAll(fd, served < batches ? full : empty)) return;
      ++served;
    }
  }
}

// range(0): the batch size.
void BM_ClientWalk(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const int batches = 200000 / batch + 1;
  long long crefs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
    }
    std::thread server(peer, fds[1], batch, batches);
    xn_ClientEnum* client = new xn_ClientEnum(new ko_File(fds[0]), nullptr, "range");
    client->xn_DoneClientInfo();
    client->xn_SetBufferSize(batch);
    xn_Enum* e = client;
    state.ResumeTiming();
    long long sum = 0;
    for (short ok = e->first(); ok; ok = e->next()) {
      sum += e->cref();
      ++crefs;
    }
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    xn_kEnum(e);
    server.join();
    ::close(fds[1]);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(crefs);
}
BENCHMARK(BM_ClientWalk)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
