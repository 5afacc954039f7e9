#include "logger/log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "records/log_format.h"
#include "platform/files.h"

StoreFd &StoreFd::operator=(StoreFd &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) file_close(fd_);
    fd_ = other.release();
  }
  return *this;
}

StoreFd::~StoreFd() {
  if (fd_ >= 0) file_close(fd_);
}

StoreFd store_open_folder(int dirfd, const char *name) {
  return StoreFd(
      file_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
}

StoreFd store_open_entry(int dirfd, const char *name) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
  StoreFd fd(file_openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd.ok()) return fd;
  struct stat st {};
  if (file_fstat(fd.get(), &st) != 0) return StoreFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return StoreFd();
  }
  // Reads of a regular file wait for the disk as they should.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::vector<std::string> store_names(int dirfd) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given: a copy, with its own offset.
  const int copy = file_openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR *dir = fdopendir(copy);
  if (dir == nullptr) {
    file_close(copy);
    return names;
  }
  while (const dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (names.size() >= kStoreMaxNames) break;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool store_is_entry_name(const std::string &name) {
  return name.size() == 9 && name.compare(4, 5, ".blog") == 0 &&
         std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

uint32_t store_entry_number(const std::string &name) {
  return static_cast<uint32_t>(std::stoul(name.substr(0, 4)));
}

std::string store_entry_name(uint32_t index) {
  char name[16];
  snprintf(name, sizeof name, "%04u.blog", index);
  return name;
}

StoredLog store_look(int logs_fd, const std::string &name) {
  StoredLog log;
  log.uuid = name;
  uint8_t id[16];
  if (!parse_uuid(name, id)) return log;
  StoreFd folder = store_open_folder(logs_fd, name.c_str());
  if (!folder.ok()) return log;
  for (const std::string &child : store_names(folder.get())) {
    struct stat st {};
    if (!store_is_entry_name(child) ||
        file_fstatat(folder.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      log.entries.clear();
      log.bytes = 0;
      return log;
    }
    log.entries.push_back(child);
    log.bytes += static_cast<uint64_t>(st.st_size);
  }
  log.foreign = false;
  log.folder = std::move(folder);
  return log;
}

bool store_remove(int logs_fd, const StoredLog &log, uint64_t *freed) {
  *freed = 0;
  if (log.foreign) {
    errno = EPERM;
    return false;
  }
  for (const std::string &entry : log.entries) {
    struct stat st {};
    const uint64_t size =
        file_fstatat(log.folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
            ? static_cast<uint64_t>(st.st_size)
            : 0;
    // unlinkat removes the name itself: a link put there since goes, not its target.
    if (file_unlinkat(log.folder.get(), entry.c_str(), 0) != 0 && errno != ENOENT) return false;
    *freed += size;
  }
  return file_unlinkat(logs_fd, log.uuid.c_str(), AT_REMOVEDIR) == 0;
}

uint64_t store_bytes(int logs_fd) {
  uint64_t total = 0;
  for (const std::string &name : store_names(logs_fd)) {
    struct stat st {};
    if (file_fstatat(logs_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      StoreFd folder = store_open_folder(logs_fd, name.c_str());
      if (!folder.ok()) continue;
      for (const std::string &child : store_names(folder.get())) {
        struct stat cst {};
        if (file_fstatat(folder.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(cst.st_mode)) {
          total += static_cast<uint64_t>(cst.st_size);
        }
      }
    }
  }
  return total;
}
