// The receive path at a fixed load, against the bare receive loop on the same
// core, in one process:
//   recv_path MODE FORMAT CLOCK_S RATE SECONDS SOURCES RECV_CPU LOAD_CPUS [THREADS]
// MODE: receiver (brenmar-recv's receive threads, one socket each)
// or bare (recvmmsg batches of 64 and nothing else, the loop of
// bench/recvmmsg_ref recv). The records go to this main thread as to the
// writers: when a receive thread signals them, at most once a millisecond
// here, and every 250 ms besides. FORMAT: compact or precise. The load: SOURCES
// cameras at 8 kHz each, their clocks starting at CLOCK_S, RATE datagrams a
// second in all over loopback, sent in bursts by sendmmsg every millisecond
// (sleeping to each burst's deadline), from one thread on each of LOAD_CPUS
// (a comma list; the sources dealt out between them, each source at the same
// rate). The sources send from consecutive ports of one address, as cameras
// behind one host do. The receive threads (THREADS, default 1) run on
// RECV_CPU, RECV_CPU + 1, ...
// After a warm-up second (every source admitted) it measures SECONDS and prints
// JSON: datagrams sent and received, the receive threads' CPU (schedstat), and
// the heap allocations made on them meanwhile (-1 under a sanitizer, which
// keeps the heap itself), and per socket what it took and what the kernel
// dropped (how the group's steering shared the sources out between them).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_receive.h"
#include "common/clock.h"
#include "records/motion_record.h"
#include "tools/recv/io/sockets.h"
#include "tools/recv/io/worker.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Allocations on any thread but the main one while the window is open: the
// receive threads are the only others.
thread_local bool main_thread = false;
std::atomic<bool> counting{false};
std::atomic<uint64_t> receive_allocs{0};

[[maybe_unused]] void note_alloc() {
  if (!main_thread && counting.load(std::memory_order_relaxed)) {
    receive_allocs.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep the heap themselves: nothing is counted there.
constexpr bool kCounting = false;
#else
constexpr bool kCounting = true;
extern "C" {
void *malloc(size_t size) {
  note_alloc();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  note_alloc();
  return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) {
  note_alloc();
  return __libc_realloc(ptr, size);
}
void *memalign(size_t alignment, size_t size) {
  note_alloc();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  note_alloc();
  void *p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void *aligned_alloc(size_t alignment, size_t size) {
  note_alloc();
  return __libc_memalign(alignment, size);
}
}
#endif

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kBurstNs = 1000000;
constexpr int64_t kHandOffNs = 250000000;
constexpr size_t kMaxBurst = 1024;
constexpr uint16_t kFirstSourcePort = 20001;

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void sleep_until(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / kNsPerSecond),
              static_cast<long>(deadline_ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// CPU time of every thread of this process but the calling one and those
// in skip, from schedstat.
int64_t other_threads_cpu_ns(const std::vector<pid_t> &skip) {
  const pid_t self = gettid();
  int64_t total = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent *e = readdir(dir)) {
    const pid_t tid = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || tid == self ||
        std::find(skip.begin(), skip.end(), tid) != skip.end()) {
      continue;
    }
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The bare loop: bench/recvmmsg_ref recv's, with a receive timeout so that it
// sees the end of the run when no datagram comes.
struct BareLoop {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> datagrams{0};
  std::thread thread;

  void run() {
    BareReceiveBatch batch;
    uint64_t n_total = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const int n = batch.receive(fd, MSG_WAITFORONE);
      if (n > 0) {
        n_total += static_cast<uint64_t>(n);
        datagrams.store(n_total, std::memory_order_relaxed);
      }
    }
  }
};

struct Load {
  std::string format;
  double clock_s;
  int64_t rate;
  std::vector<int> fds;
  std::vector<uint64_t> sent;  // per source
  uint64_t total = 0;
  std::atomic<uint64_t> done{0};  // total, for the main thread
  std::atomic<pid_t> tid{0};
  std::vector<std::array<uint8_t, 2 * kPreciseRecordSize>> data;
  std::vector<iovec> iov;
  std::vector<mmsghdr> msgs;

  size_t make(size_t k, uint8_t *out) {
    const auto us = static_cast<int64_t>(clock_s * 1e6) + static_cast<int64_t>(sent[k]) * 125;
    const auto sec = static_cast<int32_t>(us / 1000000);
    const auto usec = static_cast<int32_t>(us % 1000000);
    const auto seq = static_cast<uint32_t>(sent[k]);
    const auto x = static_cast<int16_t>(sent[k] % 200);
    if (format == "precise") {
      encode_precise_gyro_record(seq, sec, usec, x, 2, 3, out);
      encode_precise_accel_record(seq, sec, usec, 0, 0, 4096, out + kPreciseRecordSize);
      return 2 * kPreciseRecordSize;
    }
    encode_gyro_record(sec, usec, x, 2, 3, out);
    encode_accel_record(sec, usec, 0, 0, 4096, out + kMotionRecordSize);
    return 2 * kMotionRecordSize;
  }

  // One burst: `count` datagrams, the sources in turn, one sendmmsg per source.
  void burst(uint64_t count, const sockaddr_in &to) {
    const size_t sources = fds.size();
    for (size_t k = 0; k < sources; ++k) {
      const uint64_t share = count / sources + (k < count % sources ? 1 : 0);
      for (uint64_t done = 0; done < share;) {
        const size_t n = std::min<uint64_t>(share - done, kMaxBurst);
        for (size_t i = 0; i < n; ++i) {
          const size_t length = make(k, data[i].data());
          ++sent[k];
          iov[i] = {data[i].data(), length};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&to);
          msgs[i].msg_hdr.msg_namelen = sizeof to;
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int m = sendmmsg(fds[k], msgs.data(), static_cast<unsigned>(n), 0);
        if (m < 0) {
          sent[k] -= n;
          break;
        }
        sent[k] -= n - static_cast<size_t>(m);
        total += static_cast<uint64_t>(m);
        done += static_cast<uint64_t>(m);
        if (static_cast<size_t>(m) < n) break;  // the queue is full: behind the rate
      }
    }
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: recv_path receiver|bare compact|precise CLOCK_S RATE SECONDS SOURCES "
               "RECV_CPU LOAD_CPUS [THREADS]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  main_thread = true;
  if (argc < 9 || argc > 10) return usage();
  const std::string mode = argv[1];
  const std::string format = argv[2];
  const double clock_s = std::atof(argv[3]);
  const int64_t rate = std::atoll(argv[4]);
  const double seconds = std::atof(argv[5]);
  const int sources = std::atoi(argv[6]);
  const int recv_cpu = std::atoi(argv[7]);
  const char *load_cpu_list = argv[8];
  const size_t threads = argc == 10 ? static_cast<size_t>(std::atoi(argv[9])) : 1;
  if ((mode != "receiver" && mode != "bare") || (format != "compact" && format != "precise") ||
      sources < 1 || threads < 1 || rate < 1) {
    return usage();
  }

  std::vector<int> fds;
  uint16_t port = 0;
  std::unique_ptr<ReceiveShared> shared;
  std::vector<std::unique_ptr<ReceiveWorker>> workers;
  std::vector<std::unique_ptr<BareLoop>> bare;
  if (mode == "receiver") {
    std::string listen;
    uint64_t drops = 0;
    if (!open_sockets("127.0.0.1", 0, threads, fds, listen, drops)) return 1;
    port = static_cast<uint16_t>(std::atoi(listen.substr(listen.rfind(':') + 1).c_str()));
    shared = std::make_unique<ReceiveShared>(0, kDefaultMaxSources);
    shared->deliver = true;
    shared->notify_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (size_t i = 0; i < threads; ++i) {
      pin(recv_cpu + static_cast<int>(i));  // the thread started here inherits it
      workers.push_back(std::make_unique<ReceiveWorker>(fds[i], *shared, std::nullopt));
      workers.back()->start();
    }
  } else {
    for (size_t i = 0; i < threads; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      const int size = 8 << 20;
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
      const timeval timeout{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      sockaddr_in local = loopback(port);
      if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        std::perror("recv_path: bind");
        return 1;
      }
      socklen_t length = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
      port = ntohs(local.sin_port);
      fds.push_back(fd);
    }
    for (size_t i = 0; i < threads; ++i) {
      pin(recv_cpu + static_cast<int>(i));
      bare.push_back(std::make_unique<BareLoop>());
      bare.back()->fd = fds[i];
      BareLoop *b = bare.back().get();
      b->thread = std::thread([b] { b->run(); });
    }
  }
  // The load: the sources dealt out to one thread per load core.
  std::vector<int> load_cpus;
  for (const char *p = load_cpu_list; *p != '\0';) {
    char *next = nullptr;
    const long cpu = std::strtol(p, &next, 10);
    if (next == p || (*next != ',' && *next != '\0')) return usage();
    load_cpus.push_back(static_cast<int>(cpu));
    p = *next == ',' ? next + 1 : next;
  }
  std::vector<std::unique_ptr<Load>> loads;
  for (size_t g = 0; g < load_cpus.size(); ++g) {
    loads.push_back(std::make_unique<Load>());
    Load &l = *loads.back();
    l.format = format;
    l.clock_s = clock_s;
    l.data.resize(kMaxBurst);
    l.iov.resize(kMaxBurst);
    l.msgs.resize(kMaxBurst);
  }
  for (int k = 0; k < sources; ++k) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // 127.0.0.2, one port after the other (a namespace of the run's own).
    sockaddr_in local = loopback(static_cast<uint16_t>(kFirstSourcePort + k));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
      std::perror("recv_path: bind source");
      return 1;
    }
    loads[static_cast<size_t>(k) % loads.size()]->fds.push_back(fd);
  }
  // Each load's share of the rate is its sources' share: every camera sends alike.
  for (auto &l : loads) {
    l->sent.assign(l->fds.size(), 0);
    l->rate = rate * static_cast<int64_t>(l->fds.size()) / sources;
  }
  const sockaddr_in to = loopback(port);

  std::vector<TimedRecord> taken;
  taken.reserve(1 << 20);
  auto received = [&] {
    uint64_t n = 0;
    if (!workers.empty()) {
      ReceiverView view;
      for (auto &w : workers) w->add_to(view);
      n += view.datagrams;
    }
    for (auto &b : bare) n += b->datagrams.load();
    return n;
  };
  auto sent_now = [&] {
    uint64_t n = 0;
    for (auto &l : loads) n += l->done.load();
    return n;
  };

  const int64_t start = clock_ns(CLOCK_MONOTONIC) + 10000000;
  const int64_t warm_end = start + kNsPerSecond;
  const int64_t end = warm_end + static_cast<int64_t>(seconds * 1e9);
  std::vector<std::thread> load_threads;
  for (size_t g = 0; g < loads.size(); ++g) {
    Load *l = loads[g].get();
    const int cpu = load_cpus[g];
    load_threads.emplace_back([l, cpu, start, end, &to] {
      main_thread = true;  // not a receive thread
      pin(cpu);
      l->tid.store(gettid());
      for (int64_t deadline = start; deadline < end; deadline += kBurstNs) {
        sleep_until(deadline);
        const auto due =
            static_cast<uint64_t>((deadline - start + kBurstNs) * l->rate / kNsPerSecond);
        if (due > l->total) l->burst(due - l->total, to);
        l->done.store(l->total);
      }
    });
  }
  pin(load_cpus.front());
  auto receive_cpu = [&] {
    std::vector<pid_t> skip;
    for (auto &l : loads) skip.push_back(l->tid.load());
    return other_threads_cpu_ns(skip);
  };
  int64_t next_hand_off = start + kHandOffNs;
  int64_t cpu_at_window = 0;
  uint64_t sent_at_window = 0, received_at_window = 0;
  bool in_window = false;
  for (int64_t deadline = start; deadline < end; deadline += kBurstNs) {
    sleep_until(deadline);
    if (!in_window && deadline >= warm_end) {
      in_window = true;
      cpu_at_window = receive_cpu();
      sent_at_window = sent_now();
      received_at_window = received();
      counting.store(true);
    }
    uint64_t notified = 0;
    const bool notice = shared && read(shared->notify_fd, &notified, sizeof notified) > 0;
    if (notice || deadline >= next_hand_off) {
      if (deadline >= next_hand_off) next_hand_off += kHandOffNs;
      for (auto &w : workers) {
        w->take_released(taken);
        taken.clear();
      }
    }
  }
  for (auto &t : load_threads) t.join();
  // What is still queued arrives within a few milliseconds.
  sleep_until(clock_ns(CLOCK_MONOTONIC) + 50000000);
  counting.store(false);
  const int64_t cpu = receive_cpu() - cpu_at_window;
  const uint64_t received_total = received();
  const uint64_t got = received_total - received_at_window;
  const uint64_t sent_total = sent_now();
  const uint64_t sent = sent_total - sent_at_window;
  const uint64_t drops = kernel_drops(fds);
  // Per socket of the group: how the kernel's hash shared the sources out.
  std::string per_socket;
  for (size_t i = 0; i < fds.size(); ++i) {
    uint64_t taken_here = 0;
    if (i < workers.size()) {
      ReceiverView view;
      workers[i]->add_to(view);
      taken_here = view.datagrams;
    } else if (i < bare.size()) {
      taken_here = bare[i]->datagrams.load();
    }
    per_socket += std::string(i == 0 ? "" : ",") + "{\"received\":" + std::to_string(taken_here) +
                  ",\"kernel_drops\":" + std::to_string(kernel_drops({fds[i]})) + "}";
  }
  for (auto &w : workers) w->stop(false);
  for (auto &b : bare) {
    b->stop.store(true);
    b->thread.join();
  }
  std::printf("{\"mode\":\"%s\",\"format\":\"%s\",\"clock_s\":%.0f,\"threads\":%zu,"
              "\"sent\":%llu,\"received\":%llu,\"kernel_drops\":%llu,\"cpu_ns\":%lld,"
              "\"cpu_ns_per_datagram\":%.1f,\"allocations\":%lld,\"sent_total\":%llu,"
              "\"received_total\":%llu,\"per_socket\":[%s]}\n",
              mode.c_str(), format.c_str(), clock_s, threads,
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got),
              static_cast<unsigned long long>(drops), static_cast<long long>(cpu),
              static_cast<double>(cpu) / static_cast<double>(got > 0 ? got : 1),
              kCounting ? static_cast<long long>(receive_allocs.load()) : -1LL,
              static_cast<unsigned long long>(sent_total),
              static_cast<unsigned long long>(received_total), per_socket.c_str());
  return 0;
}
