/*
 * Turns timed records into files: open() creates the plain-named files together, take() hands each
 * record to one sink per format and writes the bytes it gives back, and finish() adds the sinks'
 * closing bytes and closes the files. Headers, records and raw bytes pass through write(), which
 * holds one byte count for the whole recording against the cap. A failure or a limit met on the
 * way goes to end(), which closes the files except the summary, keeps the reason and turns later
 * takes into no-ops. Folders are opened once and kept as descriptors, through which files are
 * created, removed again and measured for free space.
 */
#include "tools/recv/io/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <memory>

#include <glib.h>

namespace {

// One plain file takes every camera; a file per camera gets less, as a fleet
// may have hundreds of them open.
constexpr size_t kSharedFileBuffer = 1 << 20;
constexpr size_t kPerSourceFileBuffer = 64 << 10;
// Numbers tried for a taken name before giving up.
constexpr int kMaxNumber = 9999;
// O_CREAT with O_EXCL makes the test for a taken name and the creation one step, and fails on a
// symbolic link too. The EEXIST it gives is what drives the numbering.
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
  // 1536 bytes is divided once and prints as "1.5 KiB". The second condition keeps unit inside the
  // table.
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

// The search goes on behind each placeholder in the pattern, not in the result, so text that came
// from source is not expanded again. "rec-{source}.csv" with source "-" gives "rec--.csv".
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

// The dot counts only inside the last path component: "/d.x/run.csv" with 3 gives
// "/d.x/run-3.csv", while "/d.x/run" has its last dot before the name and gives "/d.x/run-3".
std::string numbered_path(const std::string &path, int n) {
  if (n <= 1) return path;
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  // A name that starts with its only dot (".csv") has no extension.
  if (dot == std::string::npos || dot <= name) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

// A recording still active is finished first, so that what the sinks hold back is written. The
// summary needs its own close, as finish() leaves it open. Errors have nowhere to go here and are
// dropped.
Recordings::~Recordings() {
  std::string ignored;
  if (active_) finish(ignored);
  close_file(summary_, ignored);
  for (const auto &[dir, fd] : folders_) {
    if (fd >= 0) close(fd);
  }
}

// The descriptor belongs to folders_ and stays open until the destructor, so callers must not
// close it. A failed open is not remembered, so the next call tries again.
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
    // The same folder string is the key in folders_, which lets check_space() look up the
    // descriptor of each entry.
    filled_.insert(name);
  }
  return fd;
}

int Recordings::open_named(const std::string &path, bool &created, bool &is_stdout) {
  created = true;
  is_stdout = false;
  const int fd = create(path, 1);
  if (fd >= 0 || errno != EEXIST) return fd;
  // Something has the name. A pipe, a terminal or a device that was named is
  // written as it is, and so is this process's own standard output or error
  // (--csv /dev/stdout > run.csv); any other regular file, or a link to one
  // or to nothing, is not touched.
  created = false;
  const int existing = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
  if (existing < 0) {
    // The exclusive create found the name but following it found nothing. EEXIST makes
    // open_plain() report a taken name instead of a missing file.
    if (errno == ENOENT) errno = EEXIST;  // a dangling symbolic link
    return -1;
  }
  // Device and inode together identify a file, whatever path or descriptor leads to it.
  const auto same_file = [](const struct stat &a, int fd) {
    struct stat b {};
    return fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  struct stat st {};
  if (fstat(existing, &st) != 0) {
    close(existing);
    return -1;
  }
  // This test has to come before the one for regular files, or output redirected into a file would
  // be refused. Standard output is tried first, so is_stdout is true when both streams are the
  // same file.
  for (int standard : {STDOUT_FILENO, STDERR_FILENO}) {
    if (!same_file(st, standard)) continue;
    // Its own descriptor, so that the summary follows the records.
    close(existing);
    is_stdout = standard == STDOUT_FILENO;
    // The duplicate shares the file position with the original, and closing it later leaves the
    // process's own stream open.
    return fcntl(standard, F_DUPFD_CLOEXEC, 0);
  }
  if (S_ISREG(st.st_mode)) {
    close(existing);
    errno = EEXIST;
    return -1;
  }
  return existing;
}

// Takes over fd: it ends up owned by f.file or is closed here. The header goes through write(), so
// it counts toward the cap and can itself end the recording.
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
  // The buffer has to be set before the first write to the stream.
  std::setvbuf(f.file, nullptr, _IOFBF, buffer);
  return write(f, header.data(), header.size());
}

// Each round tries one number for the whole set and keeps all of the files or none. If run.csv is
// free but run.gcsv is taken, round 1 creates and removes run.csv, and round 2 tries run-2.csv and
// run-2.gcsv. Without numbering, the first round decides.
bool Recordings::open_plain(std::vector<Plain> &files, std::string &error) {
  for (int n = 1; n <= kMaxNumber; ++n) {
    size_t made = 0;
    std::vector<bool> created(files.size(), true);
    int err = 0;
    bool below_floor = false;
    for (; made < files.size(); ++made) {
      bool is_new = true;
      bool is_stdout = false;
      const int fd = settings_.number_taken_names ? create(files[made].path, n)
                     : settings_.new_files_only   ? create(files[made].path, 1)
                                                  : open_named(files[made].path, is_new, is_stdout);
      if (is_stdout && files[made].binary) binary_on_stdout_ = true;
      if (fd < 0) {
        err = errno;
        break;
      }
      files[made].fd = fd;
      created[made] = is_new;
      // The floor is for the folders it fills, not for a device or a pipe.
      if (is_new && !space_left(folder(files[made].path), files[made].path, error)) {
        below_floor = true;
        // This file exists already, so it is counted among those to give back.
        ++made;
        break;
      }
    }
    // The flag is needed because the last file can be below the floor, and made then equals the
    // size as well.
    if (made == files.size() && !below_floor) {
      for (size_t k = 0; k < files.size(); ++k) {
        Plain &p = files[k];
        if (!start_file(*p.file, p.fd, numbered_path(p.path, n), p.header, kSharedFileBuffer)) {
          // These descriptors have no stream yet, so nothing else would close them.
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
      // Only what this round created is removed; a pipe or a device that was opened by name stays.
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

std::unique_ptr<RecordingSink> Recordings::make_sink(const SinkRow &row) const {
  return row.make != nullptr ? row.make(sink_settings_) : nullptr;
}

bool Recordings::open(const RecordingSettings &settings, std::string &error) {
  settings_ = settings;
  sink_settings_.arrival_times = settings.arrival_times;
  sink_settings_.wall_clock_arrivals = settings.wall_clock_arrivals;
  sink_settings_.orientation = settings.orientation;
  sink_settings_.frame_id = settings.frame_id;
  if (!settings.wall_clock_arrivals) {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Added to a monotonic time, this gives UNIX time. With 1000 s + 5 ns against 400 s + 7 ns it
    // is 600 * 1000000000 - 2 = 599999999998.
    sink_settings_.monotonic_to_unix_ns =
        (int64_t{real.tv_sec} - mono.tv_sec) * 1000000000 + (real.tv_nsec - mono.tv_nsec);
  }
  active_ = false;
  // Formats are checked in a pass of their own, before any file is created, so an unsupported one
  // leaves nothing on disk.
  for (const SinkRow &row : kSinkRows) {
    Sink &sink = sinks_[sink_index(row.format)];
    sink.row = &row;
    sink.pattern = settings.path(row.format);
    if (!sink.pattern.empty() && row.make == nullptr) {
      error = std::string("this build writes no ") + row.name + " (built without " + row.missing +
              ")";
      return false;
    }
  }
  std::vector<Plain> plain;
  for (const SinkRow &row : kSinkRows) {
    Sink &sink = sinks_[sink_index(row.format)];
    if (sink.pattern.empty()) continue;
    // Set before the files open, because end() does nothing on an inactive recording and a header
    // that fails to write has to reach it.
    active_ = true;
    sink.per_source = is_pattern(sink.pattern);
    if (sink.per_source) continue;
    auto &out = sink.outputs[""];
    out = std::make_unique<Output>();
    out->sink = make_sink(row);
    scratch_.clear();
    out->sink->start(scratch_);
    // The header is copied, as scratch_ is used again for the next sink. It is written once the
    // file has its final name.
    plain.push_back({&out->file, sink.pattern, scratch_.bytes, row.binary});
  }
  if (!settings.raw.empty()) plain.push_back({&raw_, settings.raw, ""});
  if (!settings.summary.empty()) plain.push_back({&summary_, settings.summary, ""});
  for (const Sink &sink : sinks_) {
    if (!sink.per_source) continue;
    // The "-" only serves to find the folder: "out/{source}.csv" leads to "out". The floor is
    // checked before any plain file is created.
    const int dir = folder(source_path(sink.pattern, "-"));
    // A folder named by the source itself opens with that source's first record.
    if (dir >= 0 && !space_left(dir, sink.pattern, error)) {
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
  // Counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes are 4096000 bytes.
  // Free space equal to the floor passes.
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
    // The slash makes space_left() name dir itself and not its parent. The loop stops at the first
    // folder below the floor, since the recording is then over; this is a limit, not a loss.
    if (!space_left(folders_.at(dir), dir + "/", reason)) return end(reason, false);
  }
}

// Each source's file finds its own number, independent of other sources and formats. A null return
// means that the recording has ended.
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

Recordings::Output *Recordings::output_for(Sink &sink, const std::string &source) {
  if (sink.pattern.empty()) return nullptr;
  if (!sink.per_source) {
    if (sink.row->one_camera) {
      // The first source to arrive holds the file for the rest of the recording.
      if (sink.only_source.empty()) sink.only_source = source;
      if (source != sink.only_source) {
        ++sink.left_out[source];
        return nullptr;
      }
    }
    return sink.outputs[""].get();
  }
  auto [it, added] = sink.outputs.try_emplace(source);
  if (added) {
    // The Output has to be in place before the file opens, as a failure there runs end(), which
    // goes through every entry of the map.
    it->second = std::make_unique<Output>();
    it->second->sink = make_sink(*sink.row);
    scratch_.clear();
    it->second->sink->start(scratch_);
    if (per_source(it->second->file, sink.pattern, source, scratch_.bytes) == nullptr) {
      return nullptr;
    }
  }
  return it->second->file.file != nullptr ? it->second.get() : nullptr;
}

bool Recordings::write(File &f, const char *data, size_t size) {
  // Tested before writing, so a piece goes in whole or not at all. With a cap of 1000 and 900
  // bytes counted, 100 more fit and 101 end the recording.
  if (settings_.max_bytes != 0 && bytes_ + size > settings_.max_bytes) {
    end("it reached its size cap of " + size_text(settings_.max_bytes) + " (--record-max-bytes)",
        false);
    return false;
  }
  // Cleared so that an older error is not reported as the cause of this one.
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

// The last piece has no entry in ends: 30 bytes with ends at 10 and 25 are written as 10, 15 and
// 5. When one piece is refused, those before it stay in the file.
bool Recordings::write_output(File &f, SinkOutput &out) {
  size_t from = 0;
  for (const size_t end : out.ends) {
    if (end > from && !write(f, out.bytes.data() + from, end - from)) return false;
    from = end;
  }
  if (out.bytes.size() > from && !write(f, out.bytes.data() + from, out.bytes.size() - from)) {
    return false;
  }
  if (out.flush && std::fflush(f.file) != 0) {
    const int err = errno;
    end("writing " + f.path + " failed: " + g_strerror(err), true);
    return false;
  }
  return true;
}

void Recordings::take(const TimedRecord &record) {
  if (!active_) return;
  static const std::string kNoSource = "-";
  const std::string &source = record.source != nullptr ? *record.source : kNoSource;
  // Sources are compared by pointer, not by text. Null has to be looked up each time, because it
  // is also the value last_source_ is reset to.
  if (record.source == nullptr || record.source != last_source_) {
    last_source_ = record.source;
    for (size_t i = 0; i < kSinkFormatCount; ++i) {
      last_[i] = output_for(sinks_[i], source);
      // Opening a file can end the recording, and the remaining sinks must then open nothing.
      if (!active_) return;
    }
  } else {
    for (size_t i = 0; i < kSinkFormatCount; ++i) {
      Sink &sink = sinks_[i];
      // The cached path skips output_for(), so the left-out count is kept here. Of three records
      // in a row from another camera, the first is counted there and the other two here.
      if (last_[i] == nullptr && !sink.pattern.empty() && !sink.per_source &&
          sink.row->one_camera) {
        ++sink.left_out[source];
      }
    }
  }
  for (Output *out : last_) {
    if (out == nullptr) continue;
    scratch_.clear();
    out->sink->take(record, source, scratch_);
    // A failure has closed the files, so the remaining outputs must not be written.
    if (!write_output(out->file, scratch_)) return;
  }
}

void Recordings::take_raw(const uint8_t *data, size_t size) {
  if (!active_ || raw_.file == nullptr) return;
  write(raw_, reinterpret_cast<const char *>(data), size);
}

// Goes around write(), so neither the cap nor an ended recording stops it. Without a summary file
// it succeeds and does nothing.
bool Recordings::write_summary(const std::string &text, std::string &error) {
  if (summary_.file == nullptr) return true;
  bool ok = std::fwrite(text.data(), 1, text.size(), summary_.file) == text.size();
  std::string closing;
  // The close stands first so that it runs even after a short write.
  ok = close_file(summary_, closing) && ok;
  if (!ok) error = closing.empty() ? "writing " + summary_.path + " failed" : closing;
  return ok;
}

bool Recordings::close_file(File &f, std::string &error) {
  if (f.file == nullptr) return true;
  // Read before fclose(), which destroys the stream. Buffered bytes may reach the system only in
  // fclose(), so a full disk can show up first here.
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

// The summary is left open, so that it can still be written after an early end. The outputs stay
// in their maps with their paths, but the cached pointers are cleared.
void Recordings::close_all(std::string &error) {
  for (Sink &sink : sinks_) {
    for (auto &[source, out] : sink.outputs) close_file(out->file, error);
  }
  close_file(raw_, error);
  last_source_ = nullptr;
  last_ = {};
}

// What waits for its pairing is left out: the files end with what was written.
void Recordings::end(const std::string &reason, bool lost) {
  // The first reason stands; later calls change nothing.
  if (!active_) return;
  active_ = false;
  std::string closing;
  close_all(closing);
  ended_ = "the recording ended: " + reason;
  // After a failed write the others fail for the same cause: it is named.
  if (!lost && !closing.empty()) ended_ += "; " + closing;
  // A limit reached is no loss by itself, but a file that then fails to close makes it one.
  lost_ = lost || !closing.empty();
}

bool Recordings::take_end_notice() {
  if (ended_.empty() || end_noticed_) return false;
  end_noticed_ = true;
  return true;
}

bool Recordings::finish(std::string &error) {
  // A recording that a limit ended counts as success here; only a loss returns false with the
  // reason.
  if (!active_) {
    if (lost_) error = ended_;
    return !lost_;
  }
  bool ok = true;
  for (Sink &sink : sinks_) {
    for (auto &[source, out] : sink.outputs) {
      if (out->file.file != nullptr) {
        scratch_.clear();
        out->sink->finish(scratch_);
        // end() has already closed the other files, so there is nothing left to finish.
        if (!write_output(out->file, scratch_)) {  // the last bytes met the cap or a failed write
          error = ended_;
          return !lost_;
        }
      }
      ok = close_file(out->file, error) && ok;
    }
  }
  ok = close_file(raw_, error) && ok;
  // Stays true until here, so that end() can still act when closing bytes meet the cap or fail.
  active_ = false;
  last_source_ = nullptr;
  last_ = {};
  return ok;
}

std::vector<std::string> Recordings::paths(SinkFormat format) const {
  std::vector<std::string> out;
  // Closed files are listed too, as finishing does not remove their outputs.
  for (const auto &[source, o] : sinks_[sink_index(format)].outputs) out.push_back(o->file.path);
  return out;
}

std::vector<std::pair<std::string, uint64_t>> Recordings::gcsv_left_out() const {
  const auto &left_out = sinks_[sink_index(SinkFormat::gcsv)].left_out;
  return {left_out.begin(), left_out.end()};
}
