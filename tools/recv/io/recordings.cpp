#include "tools/recv/io/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>

#include <glib.h>

namespace {

// One plain file takes every camera; a file per camera gets less, as a fleet
// may have hundreds of them open.
constexpr size_t kSharedFileBuffer = 1 << 20;
constexpr size_t kPerSourceFileBuffer = 64 << 10;
constexpr size_t kLine = 320;
// Numbers tried for a taken name before giving up.
constexpr int kMaxNumber = 9999;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

bool is_pattern(const std::string &path) {
  return path.find(kSourcePlaceholder) != std::string::npos;
}

std::string base_name(const std::string &path) {
  g_autofree gchar *base = g_path_get_basename(path.c_str());
  return base;
}

// "8.0 KiB", "256.0 MiB": as the options take them, with a plain space.
std::string size_text(uint64_t bytes) {
  const char *units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    g_snprintf(text, sizeof text, "%" G_GUINT64_FORMAT " bytes", bytes);
  } else {
    g_snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

}  // namespace

std::string source_path(const std::string &pattern, const std::string &source) {
  std::string out;
  const std::string mark = kSourcePlaceholder;
  size_t from = 0;
  for (size_t at; (at = pattern.find(mark, from)) != std::string::npos; from = at + mark.size()) {
    out.append(pattern, from, at - from);
    out += source;
  }
  out.append(pattern, from, std::string::npos);
  return out;
}

std::string numbered_path(const std::string &path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A name that starts with its only dot (".csv") has no extension.
  if (dot == std::string::npos || dot <= name) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

Recordings::~Recordings() {
  std::string ignored;
  if (active_) finish(ignored);
  close_file(summary_, ignored);
  for (const auto &[dir, fd] : folders_) {
    if (fd >= 0) close(fd);
  }
}

int Recordings::folder(const std::string &path) {
  g_autofree gchar *dir = g_path_get_dirname(path.c_str());
  const auto it = folders_.find(dir);
  if (it != folders_.end()) return it->second;
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) folders_[dir] = fd;
  return fd;
}

int Recordings::create(const std::string &path, int n) {
  const std::string named = numbered_path(path, n);
  const int dir = folder(named);
  if (dir < 0) return -1;
  const int fd = openat(dir, base_name(named).c_str(), kNewFileFlags, 0666);
  if (fd >= 0) {
    g_autofree gchar *name = g_path_get_dirname(named.c_str());
    filled_.insert(name);
  }
  return fd;
}

int Recordings::open_named(const std::string &path, bool &created) {
  created = true;
  const int fd = create(path, 1);
  if (fd >= 0 || errno != EEXIST) return fd;
  // Something has the name. A pipe, a terminal or a device that was named is
  // written as it is, and so is this process's own standard output or error
  // (--csv /dev/stdout > run.csv); any other regular file, or a link to one
  // or to nothing, is not touched.
  created = false;
  const int existing = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (existing < 0) {
    if (errno == ENOENT) errno = EEXIST;  // a dangling symbolic link
    return -1;
  }
  const auto same_file = [](const struct stat &a, int fd) {
    struct stat b {};
    return fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  struct stat st {};
  if (fstat(existing, &st) != 0) {
    close(existing);
    return -1;
  }
  for (int standard : {STDOUT_FILENO, STDERR_FILENO}) {
    if (!same_file(st, standard)) continue;
    // Its own descriptor, so that the summary follows the records.
    close(existing);
    return fcntl(standard, F_DUPFD_CLOEXEC, 0);
  }
  if (S_ISREG(st.st_mode)) {
    close(existing);
    errno = EEXIST;
    return -1;
  }
  return existing;
}

bool Recordings::start_file(File &f, int fd, const std::string &path, const std::string &header,
                            size_t buffer) {
  f.path = path;
  f.file = fdopen(fd, "w");
  if (f.file == nullptr) {
    const int err = errno;
    close(fd);
    end("cannot write " + path + ": " + g_strerror(err), true);
    return false;
  }
  std::setvbuf(f.file, nullptr, _IOFBF, buffer);
  return write(f, header.data(), header.size());
}

bool Recordings::open_plain(std::vector<Plain> &files, std::string &error) {
  for (int n = 1; n <= kMaxNumber; ++n) {
    size_t made = 0;
    std::vector<bool> created(files.size(), true);
    int err = 0;
    bool below_floor = false;
    for (; made < files.size(); ++made) {
      bool is_new = true;
      const int fd = settings_.number_taken_names ? create(files[made].path, n)
                     : settings_.new_files_only   ? create(files[made].path, 1)
                                                  : open_named(files[made].path, is_new);
      if (fd < 0) {
        err = errno;
        break;
      }
      files[made].fd = fd;
      created[made] = is_new;
      // The floor is for the folders it fills, not for a device or a pipe.
      if (is_new && !space_left(folder(files[made].path), files[made].path, error)) {
        below_floor = true;
        ++made;
        break;
      }
    }
    if (made == files.size() && !below_floor) {
      for (size_t k = 0; k < files.size(); ++k) {
        Plain &p = files[k];
        if (!start_file(*p.file, p.fd, numbered_path(p.path, n), p.header, kSharedFileBuffer)) {
          for (size_t rest = k + 1; rest < files.size(); ++rest) close(files[rest].fd);
          error = ended_;
          return false;
        }
      }
      return true;
    }
    // All files of a recording carry one number: give back what this round made.
    for (size_t k = 0; k < made; ++k) {
      close(files[k].fd);
      const std::string named = numbered_path(files[k].path, n);
      if (created[k]) unlinkat(folder(named), base_name(named).c_str(), 0);
    }
    if (below_floor) return false;
    const std::string named = numbered_path(files[made].path, n);
    if (err != EEXIST) {
      error = "cannot write " + named + ": " + g_strerror(err);
      return false;
    }
    if (!settings_.number_taken_names) {
      name_taken_ = true;
      error = named + " exists: recordings go to new files only (name another, or remove it)";
      return false;
    }
  }
  error = "no free name for " + files.front().path + " up to -" + std::to_string(kMaxNumber);
  return false;
}

bool Recordings::open(const RecordingSettings &settings, std::string &error) {
  settings_ = settings;
  csv_per_source_ = is_pattern(settings.csv);
  gcsv_per_source_ = is_pattern(settings.gcsv);
  active_ = !settings.csv.empty() || !settings.gcsv.empty();
  std::vector<Plain> plain;
  if (!settings.csv.empty() && !csv_per_source_) {
    plain.push_back({&csv_[""], settings.csv, csv_header(settings.arrival_times)});
  }
  if (!settings.gcsv.empty() && !gcsv_per_source_) {
    gcsv_[""] = std::make_unique<Gcsv>();
    // The gcsv header waits for the first row (write_header).
    plain.push_back({&gcsv_[""]->out, settings.gcsv, ""});
  }
  if (!settings.raw.empty()) plain.push_back({&raw_, settings.raw, ""});
  if (!settings.summary.empty()) plain.push_back({&summary_, settings.summary, ""});
  for (const std::string &pattern : {settings.csv, settings.gcsv}) {
    if (!is_pattern(pattern)) continue;
    const int dir = folder(source_path(pattern, "-"));
    // A folder named by the source itself opens with that source's first record.
    if (dir >= 0 && !space_left(dir, pattern, error)) {
      active_ = false;
      return false;
    }
  }
  if (!plain.empty() && !open_plain(plain, error)) {
    std::string ignored;
    close_all(ignored);
    active_ = false;
    return false;
  }
  return true;
}

bool Recordings::space_left(int dir, const std::string &path, std::string &reason) {
  if (settings_.min_free_bytes == 0) return true;
  struct statvfs st {};
  if (fstatvfs(dir, &st) != 0) return true;  // a file system that cannot tell
  const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  if (free >= settings_.min_free_bytes) return true;
  g_autofree gchar *name = g_path_get_dirname(path.c_str());
  reason = std::string("the folder ") + name + " has " + size_text(free) +
           " free, less than the floor of " + size_text(settings_.min_free_bytes) +
           " (--record-min-free)";
  return false;
}

void Recordings::check_space() {
  if (!active_ || settings_.min_free_bytes == 0) return;
  for (const std::string &dir : filled_) {
    std::string reason;
    if (!space_left(folders_.at(dir), dir + "/", reason)) return end(reason, false);
  }
}

Recordings::File *Recordings::per_source(File &f, const std::string &pattern,
                                         const std::string &source, const std::string &header) {
  const std::string path = source_path(pattern, source);
  for (int n = 1; n <= kMaxNumber; ++n) {
    const int fd = create(path, n);
    if (fd >= 0) {
      return start_file(f, fd, numbered_path(path, n), header, kPerSourceFileBuffer) ? &f
                                                                                      : nullptr;
    }
    if (errno != EEXIST) {
      const int err = errno;
      end("cannot write " + numbered_path(path, n) + ": " + g_strerror(err), true);
      return nullptr;
    }
  }
  end("no free name for " + path + " up to -" + std::to_string(kMaxNumber), true);
  return nullptr;
}

Recordings::File *Recordings::csv_for(const std::string &source) {
  if (settings_.csv.empty()) return nullptr;
  if (!csv_per_source_) return &csv_[""];
  auto [it, added] = csv_.try_emplace(source);
  if (added) {
    return per_source(it->second, settings_.csv, source, csv_header(settings_.arrival_times));
  }
  return it->second.file != nullptr ? &it->second : nullptr;
}

Recordings::Gcsv *Recordings::gcsv_for(const std::string &source) {
  if (settings_.gcsv.empty()) return nullptr;
  if (!gcsv_per_source_) {
    if (gcsv_source_.empty()) gcsv_source_ = source;
    if (source != gcsv_source_) {
      ++gcsv_left_out_[source];
      return nullptr;
    }
    return gcsv_[""].get();
  }
  auto [it, added] = gcsv_.try_emplace(source);
  if (added) {
    it->second = std::make_unique<Gcsv>();
    if (per_source(it->second->out, settings_.gcsv, source, "") == nullptr) {
      return nullptr;
    }
  }
  return it->second->out.file != nullptr ? it->second.get() : nullptr;
}

bool Recordings::write(File &f, const char *data, size_t size) {
  if (settings_.max_bytes != 0 && bytes_ + size > settings_.max_bytes) {
    end("it reached its size cap of " + size_text(settings_.max_bytes) + " (--record-max-bytes)",
        false);
    return false;
  }
  errno = 0;
  const size_t written = std::fwrite(data, 1, size, f.file);
  if (written != size || std::ferror(f.file) != 0) {
    const int err = errno;
    end("writing " + f.path + " failed" + (err != 0 ? std::string(": ") + g_strerror(err) : ""),
        true);
    return false;
  }
  bytes_ += size;
  return true;
}

bool Recordings::write_header(Gcsv &g) {
  std::optional<double> unix_time_s;
  if (!g.rows.empty() && g.pairer.first_arrival_ns() > 0 && settings_.wall_clock_arrivals) {
    unix_time_s = static_cast<double>(g.pairer.first_arrival_ns()) / 1e9;
  } else if (!g.rows.empty() && g.pairer.first_arrival_ns() > 0) {
    // The first row's gyroscope record arrived at a CLOCK_MONOTONIC time.
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t offset_ns = (int64_t{real.tv_sec} - mono.tv_sec) * 1000000000 +
                              (real.tv_nsec - mono.tv_nsec);
    unix_time_s = static_cast<double>(g.pairer.first_arrival_ns() + offset_ns) / 1e9;
  }
  g.header_written = true;
  const std::string header = gcsv_header(settings_.orientation.c_str(), unix_time_s);
  return write(g.out, header.data(), header.size());
}

void Recordings::write_rows(Gcsv &g) {
  if (!g.header_written && !g.rows.empty() && !write_header(g)) {
    g.rows.clear();
    return;
  }
  char line[kLine];
  for (const GcsvRow &row : g.rows) {
    const int n = format_gcsv_row(line, sizeof line, row);
    if (!write(g.out, line, static_cast<size_t>(n))) break;
  }
  g.rows.clear();
}

void Recordings::take(const TimedRecord &record) {
  if (!active_) return;
  static const std::string kNoSource = "-";
  const std::string &source = record.source != nullptr ? *record.source : kNoSource;
  if (record.source == nullptr || record.source != last_source_) {
    last_source_ = record.source;
    last_csv_ = csv_for(source);
    if (!active_) return;
    last_gcsv_ = gcsv_for(source);
    if (!active_) return;
  } else if (last_gcsv_ == nullptr && !settings_.gcsv.empty() && !gcsv_per_source_) {
    ++gcsv_left_out_[source];
  }
  if (last_csv_ != nullptr) {
    char line[kLine];
    const int n = format_csv_record(
        line, sizeof line, record,
        settings_.arrival_times ? std::optional<int64_t>(record.arrival_ns) : std::nullopt,
        source.c_str());
    if (!write(*last_csv_, line, static_cast<size_t>(n))) return;
  }
  if (last_gcsv_ != nullptr) {
    last_gcsv_->pairer.add(record, last_gcsv_->rows);
    write_rows(*last_gcsv_);
  }
}

void Recordings::take_raw(const uint8_t *data, size_t size) {
  if (!active_ || raw_.file == nullptr) return;
  write(raw_, reinterpret_cast<const char *>(data), size);
}

bool Recordings::write_summary(const std::string &text, std::string &error) {
  if (summary_.file == nullptr) return true;
  bool ok = std::fwrite(text.data(), 1, text.size(), summary_.file) == text.size();
  std::string closing;
  ok = close_file(summary_, closing) && ok;
  if (!ok) error = closing.empty() ? "writing " + summary_.path + " failed" : closing;
  return ok;
}

bool Recordings::close_file(File &f, std::string &error) {
  if (f.file == nullptr) return true;
  const bool failed = std::ferror(f.file) != 0;
  const int closed = std::fclose(f.file);
  const int err = errno;
  f.file = nullptr;
  if (closed != 0 || failed) {
    error += (error.empty() ? "writing " : "; writing ") + f.path + " failed";
    if (closed != 0) error += std::string(": ") + g_strerror(err);
    return false;
  }
  return true;
}

void Recordings::close_all(std::string &error) {
  for (auto &[source, f] : csv_) close_file(f, error);
  for (auto &[source, g] : gcsv_) close_file(g->out, error);
  close_file(raw_, error);
  last_source_ = nullptr;
  last_csv_ = nullptr;
  last_gcsv_ = nullptr;
}

// What waits for its pairing is left out: the files end with what was written.
void Recordings::end(const std::string &reason, bool lost) {
  if (!active_) return;
  active_ = false;
  std::string closing;
  close_all(closing);
  ended_ = "the recording ended: " + reason;
  // After a failed write the others fail for the same cause: it is named.
  if (!lost && !closing.empty()) ended_ += "; " + closing;
  lost_ = lost || !closing.empty();
}

bool Recordings::take_end_notice() {
  if (ended_.empty() || end_noticed_) return false;
  end_noticed_ = true;
  return true;
}

bool Recordings::finish(std::string &error) {
  if (!active_) {
    if (lost_) error = ended_;
    return !lost_;
  }
  bool ok = true;
  for (auto &[source, f] : csv_) ok = close_file(f, error) && ok;
  for (auto &[source, g] : gcsv_) {
    if (g->out.file != nullptr) {
      g->pairer.finish(g->rows);
      write_rows(*g);
      if (active_ && !g->header_written) write_header(*g);
      if (!active_) {  // the last rows met the cap or a failed write
        error = ended_;
        return !lost_;
      }
    }
    ok = close_file(g->out, error) && ok;
  }
  ok = close_file(raw_, error) && ok;
  active_ = false;
  last_source_ = nullptr;
  last_csv_ = nullptr;
  last_gcsv_ = nullptr;
  return ok;
}

std::vector<std::string> Recordings::csv_paths() const {
  std::vector<std::string> out;
  for (const auto &[source, f] : csv_) out.push_back(f.path);
  return out;
}

std::vector<std::string> Recordings::gcsv_paths() const {
  std::vector<std::string> out;
  for (const auto &[source, g] : gcsv_) out.push_back(g->out.path);
  return out;
}

std::vector<std::pair<std::string, uint64_t>> Recordings::gcsv_left_out() const {
  return {gcsv_left_out_.begin(), gcsv_left_out_.end()};
}
