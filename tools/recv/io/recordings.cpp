#include "tools/recv/io/recordings.h"

#include <cerrno>
#include <ctime>

#include <glib.h>

namespace {

// One plain file takes every camera; a file per camera gets less, as a fleet
// may have hundreds of them open.
constexpr size_t kSharedFileBuffer = 1 << 20;
constexpr size_t kPerSourceFileBuffer = 64 << 10;
constexpr size_t kLine = 320;

bool is_pattern(const std::string &path) {
  return path.find(kSourcePlaceholder) != std::string::npos;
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

Recordings::~Recordings() {
  std::string ignored;
  if (active_) finish(ignored);
}

bool Recordings::open_file(File &f, const std::string &path, const std::string &header,
                           size_t buffer) {
  f.path = path;
  f.file = std::fopen(path.c_str(), "w");
  if (f.file == nullptr) {
    f.failed = true;
    f.error = "cannot write " + path + ": " + g_strerror(errno);
    open_failed_ = true;
    if (open_error_.empty()) open_error_ = f.error;
    return false;
  }
  std::setvbuf(f.file, nullptr, _IOFBF, buffer);
  std::fputs(header.c_str(), f.file);
  return true;
}

bool Recordings::open(const RecordingSettings &settings, std::string &error) {
  settings_ = settings;
  csv_per_source_ = is_pattern(settings.csv);
  gcsv_per_source_ = is_pattern(settings.gcsv);
  active_ = !settings.csv.empty() || !settings.gcsv.empty();
  if (!settings.csv.empty() && !csv_per_source_ &&
      !open_file(csv_[""], settings.csv, csv_header(settings.arrival_times), kSharedFileBuffer)) {
    error = open_error_;
    return false;
  }
  if (!settings.gcsv.empty() && !gcsv_per_source_) {
    auto g = std::make_unique<Gcsv>();
    if (!open_file(g->out, settings.gcsv, "", kSharedFileBuffer)) {
      error = open_error_;
      return false;
    }
    gcsv_[""] = std::move(g);
  }
  return true;
}

Recordings::File *Recordings::csv_for(const std::string &source) {
  if (settings_.csv.empty()) return nullptr;
  if (!csv_per_source_) return &csv_[""];
  auto [it, added] = csv_.try_emplace(source);
  if (added) {
    open_file(it->second, source_path(settings_.csv, source),
              csv_header(settings_.arrival_times), kPerSourceFileBuffer);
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
    open_file(it->second->out, source_path(settings_.gcsv, source), "", kPerSourceFileBuffer);
  }
  return it->second->out.file != nullptr ? it->second.get() : nullptr;
}

void Recordings::write_header(Gcsv &g) {
  std::optional<double> unix_time_s;
  if (!g.rows.empty() && g.pairer.first_arrival_ns() > 0) {
    // The first row's gyroscope record arrived at a CLOCK_MONOTONIC time.
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t offset_ns = (int64_t{real.tv_sec} - mono.tv_sec) * 1000000000 +
                              (real.tv_nsec - mono.tv_nsec);
    unix_time_s = static_cast<double>(g.pairer.first_arrival_ns() + offset_ns) / 1e9;
  }
  std::fputs(gcsv_header(settings_.orientation.c_str(), unix_time_s).c_str(), g.out.file);
  g.header_written = true;
}

void Recordings::write_rows(Gcsv &g) {
  if (!g.header_written && !g.rows.empty()) write_header(g);
  char line[kLine];
  for (const GcsvRow &row : g.rows) {
    const int n = format_gcsv_row(line, sizeof line, row);
    std::fwrite(line, 1, static_cast<size_t>(n), g.out.file);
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
    last_gcsv_ = gcsv_for(source);
  } else if (last_gcsv_ == nullptr && !settings_.gcsv.empty() && !gcsv_per_source_) {
    ++gcsv_left_out_[source];
  }
  if (last_csv_ != nullptr) {
    char line[kLine];
    const int n = format_csv_record(
        line, sizeof line, record,
        settings_.arrival_times ? std::optional<int64_t>(record.arrival_ns) : std::nullopt,
        source.c_str());
    std::fwrite(line, 1, static_cast<size_t>(n), last_csv_->file);
  }
  if (last_gcsv_ != nullptr) {
    last_gcsv_->pairer.add(record, last_gcsv_->rows);
    write_rows(*last_gcsv_);
  }
}

bool Recordings::close_file(File &f, std::string &error) {
  if (f.file == nullptr) {
    if (f.failed) error += (error.empty() ? "" : "; ") + f.error;
    return !f.failed;
  }
  const bool failed = std::ferror(f.file) != 0;
  const int closed = std::fclose(f.file);
  f.file = nullptr;
  if (closed != 0 || failed) {
    error += (error.empty() ? "writing " : "; writing ") + f.path + " failed";
    if (closed != 0) error += std::string(": ") + g_strerror(errno);
    return false;
  }
  return true;
}

bool Recordings::finish(std::string &error) {
  if (!active_) return true;
  bool ok = true;
  for (auto &[source, f] : csv_) ok = close_file(f, error) && ok;
  for (auto &[source, g] : gcsv_) {
    if (g->out.file != nullptr) {
      g->pairer.finish(g->rows);
      write_rows(*g);
      if (!g->header_written) write_header(*g);
    }
    ok = close_file(g->out, error) && ok;
  }
  active_ = false;
  last_source_ = nullptr;
  last_csv_ = nullptr;
  last_gcsv_ = nullptr;
  return ok;
}

bool Recordings::failed() const {
  if (open_failed_) return true;
  for (const auto &[source, f] : csv_) {
    if (f.file != nullptr && std::ferror(f.file) != 0) return true;
  }
  for (const auto &[source, g] : gcsv_) {
    if (g->out.file != nullptr && std::ferror(g->out.file) != 0) return true;
  }
  return false;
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
