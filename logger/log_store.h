// The logs of a disk as the card holds them, reached only through
// descriptors: a disk's folder, its brenmar-logs, a log's folder, an entry.
// Nothing is followed: a link, a thing that is not a folder or regular file,
// or a log folder holding anything but entries is foreign, and foreign
// things are never read, served, deleted through or counted as freeable.
// Any thread; all file calls go through platform/files.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The folder of a disk that holds the logs, one folder per log.
constexpr const char *kLogsFolder = "brenmar-logs";
// Names read from one folder at most; a card with more is read that far.
constexpr size_t kStoreMaxNames = 100000;

// An owned descriptor, closed with it.
class StoreFd {
 public:
  StoreFd() = default;
  explicit StoreFd(int fd) : fd_(fd) {}
  StoreFd(const StoreFd &) = delete;
  StoreFd &operator=(const StoreFd &) = delete;
  StoreFd(StoreFd &&other) noexcept : fd_(other.release()) {}
  StoreFd &operator=(StoreFd &&other) noexcept;
  ~StoreFd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A folder named name in dirfd that is a real folder, not a link (-1 with
// errno otherwise: ELOOP or ENOTDIR for a link or a file).
StoreFd store_open_folder(int dirfd, const char *name);
// A regular file named name in dirfd, for reading; a link, a FIFO or a
// device is refused (ELOOP, EINVAL) without blocking.
StoreFd store_open_entry(int dirfd, const char *name);

// The names in a folder but . and .., sorted, at most kStoreMaxNames.
std::vector<std::string> store_names(int dirfd);

// 0000.blog, 0001.blog, ...: four digits.
bool store_is_entry_name(const std::string &name);
// The entry number of such a name.
uint32_t store_entry_number(const std::string &name);
// The name of entry number index.
std::string store_entry_name(uint32_t index);

// One folder of brenmar-logs named by a uuid, as the card has it.
struct StoredLog {
  std::string uuid;
  bool foreign = true;               // not a log: never listed, served or deleted
  StoreFd folder;                    // the log's folder (when not foreign)
  std::vector<std::string> entries;  // its entries, in order
  uint64_t bytes = 0;                // of its entries
};

// Looks at logs_fd/name: a log when it is a real folder that holds only
// regular files named as entries.
StoredLog store_look(int logs_fd, const std::string &name);

// Deletes a log that is not foreign: its entries, then its folder. False
// with errno at the first thing that will not go; *freed is what went.
bool store_remove(int logs_fd, const StoredLog &log, uint64_t *freed);

// The bytes under logs_fd: its regular files and those of its folders, one
// level down, links counted as nothing.
uint64_t store_bytes(int logs_fd);
