// LD_PRELOAD module: counts the heap allocations made on the daemon's sender
// thread, and where they come from. The sender is the thread whose start
// routine lies in the executable (every other thread starts inside a library).
// Its allocations are split into three phases: start-up (before its first
// send or usleep), the loop (up to its last send or usleep, so idle
// passes count too) and the exit path. At process exit one JSON object per line goes to
// the file named by BENCH_ALLOC_REPORT: the totals, then every call site.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);
}

namespace {

constexpr int kFrames = 12;  // return addresses kept per allocation, beyond this module
constexpr size_t kSites = 512;

struct Site {
  uint64_t count;      // allocations in the loop phase so far
  uint64_t committed;  // of those, made before the latest sendto/usleep
  int depth;
  void *frames[kFrames];
  bool touched;
};

// Only the sender thread writes these, and at most one sender runs at a time.
Site sites[kSites];
size_t touched_sites[kSites];
size_t touched_count = 0;
uint64_t overflow_allocs = 0;  // sites beyond kSites
uint64_t startup_allocs = 0;
uint64_t exit_allocs = 0;
uint64_t sends = 0;
uint64_t pauses = 0;
std::atomic<uint64_t> sender_threads{0};

#define TLS __attribute__((tls_model("initial-exec"))) thread_local
TLS bool on_sender = false;
TLS bool in_loop = false;  // the sender has sent or paused once
TLS bool busy = false;       // inside this module; nested allocations are not counted

using SendtoFn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using SendmmsgFn = int (*)(int, mmsghdr *, unsigned int, int);
using UsleepFn = int (*)(useconds_t);
using PthreadCreateFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
SendtoFn real_sendto = nullptr;
SendmmsgFn real_sendmmsg = nullptr;
UsleepFn real_usleep = nullptr;
PthreadCreateFn real_pthread_create = nullptr;
const char *report_path = nullptr;
void *own_base = nullptr;

bool in_executable(const void *address) {
  struct Query {
    uintptr_t address;
    bool found;
  } query{reinterpret_cast<uintptr_t>(address), false};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) -> int {
        auto *q = static_cast<Query *>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q->address >= start && q->address < start + ph.p_memsz) {
            q->found = true;
          }
        }
        return 1;  // the first object is the executable
      },
      &query);
  return query.found;
}

// The frame's object and its address as that object's file gives it.
struct Where {
  const char *file;
  uintptr_t file_address;
  const char *symbol;
};

Where locate(const void *address) {
  struct Query {
    uintptr_t address;
    Where where;
  } query{reinterpret_cast<uintptr_t>(address), {"?", 0, nullptr}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) -> int {
        auto *q = static_cast<Query *>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && q->address >= start && q->address < start + ph.p_memsz) {
            q->where.file = info->dlpi_name;
            q->where.file_address = q->address - info->dlpi_addr;
            return 1;
          }
        }
        return 0;
      },
      &query);
  Dl_info info{};
  if (dladdr(address, &info) != 0) query.where.symbol = info.dli_sname;
  return query.where;
}

void mark_touched(size_t index) {
  if (!sites[index].touched) {
    sites[index].touched = true;
    touched_sites[touched_count++] = index;
  }
}

void record_site() {
  void *raw[kFrames + 8];
  const int n = backtrace(raw, kFrames + 8);
  int first = 0;
  Dl_info info{};
  while (first < n && dladdr(raw[first], &info) != 0 && info.dli_fbase == own_base) ++first;
  const int depth = n - first < kFrames ? n - first : kFrames;
  uint64_t hash = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) {
    hash = (hash ^ reinterpret_cast<uintptr_t>(raw[first + i])) * 1099511628211ull;
  }
  for (size_t probe = 0; probe < kSites; ++probe) {
    Site &site = sites[(hash + probe) % kSites];
    if (site.depth == 0 && site.count == 0) {
      site.depth = depth;
      memcpy(site.frames, raw + first, sizeof(void *) * static_cast<size_t>(depth));
    } else if (site.depth != depth ||
               memcmp(site.frames, raw + first, sizeof(void *) * static_cast<size_t>(depth)) != 0) {
      continue;
    }
    ++site.count;
    mark_touched((hash + probe) % kSites);
    return;
  }
  ++overflow_allocs;
}

void count_allocation() {
  if (!on_sender || busy) return;
  busy = true;
  if (in_loop) {
    record_site();
  } else {
    ++startup_allocs;
  }
  busy = false;
}

// A send (sendto, sendmmsg) or usleep of the loop: what was allocated until now belongs to it.
void commit_loop() {
  for (size_t i = 0; i < touched_count; ++i) {
    Site &site = sites[touched_sites[i]];
    site.committed = site.count;
    site.touched = false;
  }
  touched_count = 0;
}

// The loop begins at the sender's first send or usleep (nothing else calls them).
void enter_or_commit_loop() {
  if (in_loop) {
    commit_loop();
  } else {
    in_loop = true;
  }
}

// Allocations after the last commit were the previous run's exit path.
void close_run() {
  for (Site &site : sites) {
    exit_allocs += site.count - site.committed;
    site.count = site.committed;
    site.touched = false;
  }
  touched_count = 0;
}

struct Start {
  void *(*routine)(void *);
  void *arg;
};

void *sender_entry(void *data) {
  const Start start = *static_cast<Start *>(data);
  __libc_free(data);
  busy = true;
  close_run();
  busy = false;
  sender_threads.fetch_add(1);
  on_sender = true;
  in_loop = false;
  return start.routine(start.arg);
}

void append(char *buffer, size_t size, size_t *used, const char *fmt, ...) {
  if (*used >= size) return;
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(buffer + *used, size - *used, fmt, args);
  va_end(args);
  if (n > 0) *used += static_cast<size_t>(n);
}

void write_report() {
  if (report_path == nullptr) return;
  busy = true;
  close_run();
  const int fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[8192];
  size_t used = 0;
  append(line, sizeof line, &used,
         "{\"sender_threads\":%llu,\"startup\":%llu,\"exit\":%llu,\"sends\":%llu,"
         "\"pauses\":%llu,\"overflow\":%llu}\n",
         static_cast<unsigned long long>(sender_threads.load()),
         static_cast<unsigned long long>(startup_allocs),
         static_cast<unsigned long long>(exit_allocs), static_cast<unsigned long long>(sends),
         static_cast<unsigned long long>(pauses),
         static_cast<unsigned long long>(overflow_allocs));
  if (write(fd, line, used) < 0) return;
  for (const Site &site : sites) {
    if (site.committed == 0) continue;
    used = 0;
    append(line, sizeof line, &used, "{\"loop\":%llu,\"frames\":[",
           static_cast<unsigned long long>(site.committed));
    for (int i = 0; i < site.depth; ++i) {
      const Where w = locate(site.frames[i]);
      // The return address points after the call; one byte back is inside it.
      append(line, sizeof line, &used, "%s[\"%s\",\"0x%lx\",\"%s\"]", i ? "," : "", w.file,
             static_cast<unsigned long>(w.file_address - 1), w.symbol ? w.symbol : "");
    }
    append(line, sizeof line, &used, "]}\n");
    if (write(fd, line, used) < 0) break;
  }
  close(fd);
}

__attribute__((constructor)) void init() {
  busy = true;
  real_sendto = reinterpret_cast<SendtoFn>(dlsym(RTLD_NEXT, "sendto"));
  real_sendmmsg = reinterpret_cast<SendmmsgFn>(dlsym(RTLD_NEXT, "sendmmsg"));
  real_usleep = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
  real_pthread_create = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  report_path = getenv("BENCH_ALLOC_REPORT");
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&init), &info) != 0) own_base = info.dli_fbase;
  // The first backtrace loads the unwinder, which allocates.
  void *frames[4];
  backtrace(frames, 4);
  busy = false;
}

__attribute__((destructor)) void fini() { write_report(); }

}  // namespace

extern "C" {

void *malloc(size_t size) noexcept {
  count_allocation();
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept {
  count_allocation();
  return __libc_calloc(count, size);
}

void *realloc(void *ptr, size_t size) noexcept {
  count_allocation();
  return __libc_realloc(ptr, size);
}

void *memalign(size_t alignment, size_t size) noexcept {
  count_allocation();
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept {
  count_allocation();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
  count_allocation();
  void *p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
               socklen_t tolen) {
  if (on_sender) {
    enter_or_commit_loop();
    ++sends;
  }
  return real_sendto(fd, buf, len, flags, to, tolen);
}

// A burst counts as one send: sends are the loop's passes that sent.
int sendmmsg(int fd, mmsghdr *msgs, unsigned int count, int flags) {
  if (on_sender) {
    enter_or_commit_loop();
    ++sends;
  }
  return real_sendmmsg(fd, msgs, count, flags);
}

int usleep(useconds_t usec) {
  if (on_sender) {
    enter_or_commit_loop();
    ++pauses;
  }
  return real_usleep(usec);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) noexcept {
  if (!in_executable(reinterpret_cast<void *>(routine))) {
    return real_pthread_create(thread, attr, routine, arg);
  }
  auto *start = static_cast<Start *>(__libc_malloc(sizeof(Start)));
  if (start == nullptr) return EAGAIN;
  *start = {routine, arg};
  const int err = real_pthread_create(thread, attr, sender_entry, start);
  if (err != 0) __libc_free(start);
  return err;
}

}  // extern "C"
