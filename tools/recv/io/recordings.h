// Recordings of a fleet: a CSV with a source column for every camera, or a
// file per camera where the name holds {source}; a gcsv, which a stabiliser
// reads per camera, with a plain name only of the first camera whose record
// came, the others' records left out and counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/recv/io/formats.h"
#include "tools/recv/core/timeline.h"

constexpr const char *kSourcePlaceholder = "{source}";

// The file name for one source: every {source} replaced by ADDRESS:PORT.
std::string source_path(const std::string &pattern, const std::string &source);

struct RecordingSettings {
  std::string csv;   // a plain name, a pattern with {source}, or empty
  std::string gcsv;  // the same
  bool arrival_times = false;
  std::string orientation = "XYZ";
};

class Recordings {
 public:
  Recordings() = default;
  Recordings(const Recordings &) = delete;
  Recordings &operator=(const Recordings &) = delete;
  ~Recordings();

  // Opens the plain-named files now (patterns open at each camera's first
  // record). False, with the reason in error, when one cannot be written.
  bool open(const RecordingSettings &settings, std::string &error);
  bool active() const { return active_; }
  // One record whose time is known, in its source's order.
  void take(const TimedRecord &record);
  // Writes out what waits, closes every file; false (and the reasons in
  // error) when something written was lost. The recording is then over.
  bool finish(std::string &error);
  // A write or an open that failed since the start.
  bool failed() const;

  // Files written so far, for messages and the page.
  std::vector<std::string> csv_paths() const;
  std::vector<std::string> gcsv_paths() const;
  // With a plain gcsv name: the camera in it, and the others' records.
  const std::string &gcsv_source() const { return gcsv_source_; }
  std::vector<std::pair<std::string, uint64_t>> gcsv_left_out() const;

 private:
  struct File {
    std::string path;
    FILE *file = nullptr;
    bool failed = false;
    std::string error;
  };
  struct Gcsv {
    File out;
    GcsvPairer pairer;
    std::vector<GcsvRow> rows;
    // Written with the first row, which gives the header its timestamp line.
    bool header_written = false;
  };
  File *csv_for(const std::string &source);
  Gcsv *gcsv_for(const std::string &source);
  bool open_file(File &f, const std::string &path, const std::string &header, size_t buffer);
  void write_rows(Gcsv &g);
  void write_header(Gcsv &g);
  bool close_file(File &f, std::string &error);

  RecordingSettings settings_;
  bool active_ = false;
  bool csv_per_source_ = false;
  bool gcsv_per_source_ = false;
  bool open_failed_ = false;
  std::string open_error_;
  std::map<std::string, File> csv_;  // "" for the one plain file
  std::map<std::string, std::unique_ptr<Gcsv>> gcsv_;
  std::string gcsv_source_;
  std::map<std::string, uint64_t> gcsv_left_out_;
  // The last record's source and files: most records follow one of their source.
  const std::string *last_source_ = nullptr;
  File *last_csv_ = nullptr;
  Gcsv *last_gcsv_ = nullptr;
};
