// Result codes: 0 for success, each code with one fixed text.
#pragma once

#include <cstdint>

using ResultCode = uint32_t;

enum : ResultCode {
  RESULT_OK = 0,
  RESULT_LOG_NOT_FOUND = 2000,
  RESULT_LOG_ENTRY_NOT_FOUND = 2001,
  RESULT_LOG_FORMAT_CORRUPT = 2002,
  RESULT_LOG_CREATE_FAILED = 2003,
  RESULT_MISSING_UUID = 3000,
  RESULT_OPERATION_NOT_ALLOWED = 3001,
  RESULT_DISK_ID_REQUIRED = 3002,
  RESULT_WRONG_DATE_FORMAT = 3003,
  RESULT_DISK_NOT_AVAILABLE = 4000,
  RESULT_STORAGE_FULL = 4001,
  RESULT_FILE_IO_ERROR = 5000,
  RESULT_CONFIG_SAVE_FAILED = 6000,
  RESULT_CONFIG_FILE_CORRUPT = 6001,
  RESULT_CONFIG_PARAMETER_ERROR = 6002,
  RESULT_INTERNAL_ERROR = 7000,
};

// Fixed text of a code; "Unexpected error code" for anything not in the table.
const char *result_code_text(ResultCode code);
