// Recordings of a fleet, one file of each format named (recording_sink.h):
// a file for every camera, or a file per camera where the name holds
// {source}; a format that holds one camera (the gcsv, which a stabiliser
// reads per camera) has with a plain name only the first camera whose record
// came, the others' records left out and counted.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/recv/io/recording_sink.h"
#include "tools/recv/core/timeline.h"

constexpr const char *kSourcePlaceholder = "{source}";

// The file name for one source: every {source} replaced by ADDRESS:PORT.
std::string source_path(const std::string &pattern, const std::string &source);

// The name with -N before its extension ("run.csv", 3: "run-3.csv"); 1: the name.
std::string numbered_path(const std::string &path, int n);

struct RecordingSettings {
  // Each format's file: a plain name, a pattern with {source}, or empty.
  std::array<std::string, kSinkFormatCount> paths;
  std::string &path(SinkFormat format) { return paths[sink_index(format)]; }
  const std::string &path(SinkFormat format) const { return paths[sink_index(format)]; }
  bool arrival_times = false;
  // The records' arrival_ns are UNIX times (a camera's log: when it wrote
  // each block down), not CLOCK_MONOTONIC ones of this host.
  bool wall_clock_arrivals = false;
  std::string orientation = "XYZ";
  std::string frame_id = ros2::kDefaultFrameId;
  // Every file is new: created in its folder, never through a symbolic link,
  // never over an existing file. A taken {source} name gets -2, -3, ...; so do
  // plain names with this set (all of them the same number), while without it
  // a plain name that exists is refused (name_taken), unless it is no regular
  // file (a pipe, a terminal, /dev/null), which is written as it is.
  bool number_taken_names = false;
  // Plain names refused when anything has them, a pipe or a device too.
  bool new_files_only = false;
  uint64_t max_bytes = 0;       // all files together; 0: no cap
  uint64_t min_free_bytes = 0;  // in each file's folder; 0: no floor
  // Two more plain files opened with the others, under the same rules: raw
  // takes bytes as they are (take_raw), under the cap and the floor; summary
  // is written once at the end (write_summary), whatever ended the recording.
  std::string raw;
  std::string summary;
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
  // The open failed as a plain name, without numbering, exists.
  bool name_taken() const { return name_taken_; }
  // A binary format (an MCAP) goes to this process's standard output: the
  // summary has to go elsewhere.
  bool binary_on_stdout() const { return binary_on_stdout_; }
  bool active() const { return active_; }
  // One record whose time is known, in its source's order. A failed write,
  // or the size cap, ends the recording (ended()).
  void take(const TimedRecord &record);
  // Bytes for the raw file, as they are; a failed write or the cap ends the
  // recording as for a record.
  void take_raw(const uint8_t *data, size_t size);
  // Ends the recording when a folder's free space is below the floor.
  void check_space();
  // Writes out what waits, closes every file; false (and the reasons in
  // error) when something written was lost. The recording is then over.
  bool finish(std::string &error);
  // After finish: the summary file's whole text; false with the reason in error.
  bool write_summary(const std::string &text, std::string &error);
  // Why the recording ended by itself, or empty; lost: something written was
  // lost (a failed write or open), not a limit reached.
  const std::string &ended() const { return ended_; }
  bool lost() const { return lost_; }
  // The end, once: true the first time it is asked after the recording ended by itself.
  bool take_end_notice();

  // Files written so far, for messages and the page.
  std::vector<std::string> paths(SinkFormat format) const;
  std::vector<std::string> csv_paths() const { return paths(SinkFormat::csv); }
  std::vector<std::string> gcsv_paths() const { return paths(SinkFormat::gcsv); }
  // With a plain name of a one-camera format (the gcsv): the camera in it,
  // and the others' records.
  const std::string &gcsv_source() const { return sinks_[sink_index(SinkFormat::gcsv)].only_source; }
  std::vector<std::pair<std::string, uint64_t>> gcsv_left_out() const;

 private:
  struct File {
    std::string path;
    FILE *file = nullptr;
  };
  struct Output {
    File file;
    std::unique_ptr<RecordingSink> sink;
  };
  // One format's files: "" for the one plain file, else one per source.
  struct Sink {
    const SinkRow *row = nullptr;
    std::string pattern;  // empty: not recorded
    bool per_source = false;
    std::map<std::string, std::unique_ptr<Output>> outputs;
    std::string only_source;  // a one-camera format with a plain name: its camera
    std::map<std::string, uint64_t> left_out;
  };
  Output *output_for(Sink &sink, const std::string &source);
  struct Plain {
    File *file;
    std::string path;
    std::string header;
    bool binary = false;
    int fd = -1;
  };
  // A new file at path numbered n (see numbered_path); -1 with errno.
  int create(const std::string &path, int n);
  // The named file: created new, or an existing one that is no regular file.
  // is_stdout: it is this process's standard output.
  int open_named(const std::string &path, bool &created, bool &is_stdout);
  bool start_file(File &f, int fd, const std::string &path, const std::string &header,
                  size_t buffer);
  bool open_plain(std::vector<Plain> &files, std::string &error);
  bool space_left(int dir, const std::string &path, std::string &reason);
  File *per_source(File &f, const std::string &pattern, const std::string &source,
                   const std::string &header);
  bool write(File &f, const char *data, size_t size);
  // A sink's output, piece by piece; false once the recording ended.
  bool write_output(File &f, SinkOutput &out);
  bool close_file(File &f, std::string &error);
  void close_all(std::string &error);
  void end(const std::string &reason, bool lost);
  int folder(const std::string &path);
  std::unique_ptr<RecordingSink> make_sink(const SinkRow &row) const;

  RecordingSettings settings_;
  SinkSettings sink_settings_;
  bool active_ = false;
  bool name_taken_ = false;
  bool binary_on_stdout_ = false;
  std::string ended_;
  bool lost_ = false;
  bool end_noticed_ = false;
  uint64_t bytes_ = 0;
  std::map<std::string, int> folders_;  // each file's folder, open for openat
  std::set<std::string> filled_;        // the folders of the files it created
  std::array<Sink, kSinkFormatCount> sinks_;
  File raw_;
  File summary_;
  SinkOutput scratch_;
  // The last record's source and its outputs: most records follow one of their source.
  const std::string *last_source_ = nullptr;
  std::array<Output *, kSinkFormatCount> last_{};
};
