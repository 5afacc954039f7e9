/*
 * Maps a numeric result code to its message by a linear search through a constant table, falling
 * back to a generic text when no entry matches.
 */
#include "app/result_code.h"

#include <array>
#include <utility>

namespace {

// The size is written out, so a new code needs both its entry and a larger count here; a 17th
// entry with the count left at 16 does not compile.
constexpr std::array<std::pair<ResultCode, const char *>, 16> kTexts{{
    {RESULT_OK, "OK"},
    {RESULT_LOG_NOT_FOUND, "Log not found"},
    {RESULT_LOG_ENTRY_NOT_FOUND, "Log entry not found"},
    {RESULT_LOG_FORMAT_CORRUPT, "Log format is corrupt"},
    {RESULT_LOG_CREATE_FAILED, "Failed to create log or log entry"},
    {RESULT_MISSING_UUID, "Missing UUID"},
    {RESULT_OPERATION_NOT_ALLOWED, "Operation not allowed for this type of log"},
    {RESULT_DISK_ID_REQUIRED, "Disk id is required"},
    {RESULT_WRONG_DATE_FORMAT, "Wrong date format, expected (yyyy-mm-dd)"},
    {RESULT_DISK_NOT_AVAILABLE, "Disk is not available"},
    {RESULT_STORAGE_FULL, "The maximum storage size was reached"},
    {RESULT_FILE_IO_ERROR, "File IO error"},
    {RESULT_CONFIG_SAVE_FAILED, "Error while saving configuration"},
    {RESULT_CONFIG_FILE_CORRUPT, "Configuration file is corrupt"},
    {RESULT_CONFIG_PARAMETER_ERROR, "Error in a provided configuration parameter"},
    {RESULT_INTERNAL_ERROR, "Unexpected internal application error"},
}};

}  // namespace

const char *result_code_text(ResultCode code) {
  for (const auto &[value, text] : kTexts) {
    if (value == code) return text;
  }
  // 2004, for example, matches no entry and ends here, so the caller gets a printable string for
  // every value.
  return "Unexpected error code";
}
