/*
 * Checks the mapping from numeric result codes to texts: the exact wording of each listed code,
 * and the one fallback text given to numbers that are no code, including the largest 32-bit value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/result_code.h"

namespace {

TEST(ResultCode, EveryDefinedCodeHasItsText) {
  const std::pair<ResultCode, std::string> table[] = {
      {0, "OK"},
      {2000, "Log not found"},
      {2001, "Log entry not found"},
      {2002, "Log format is corrupt"},
      {2003, "Failed to create log or log entry"},
      {3000, "Missing UUID"},
      {3001, "Operation not allowed for this type of log"},
      {3002, "Disk id is required"},
      {3003, "Wrong date format, expected (yyyy-mm-dd)"},
      {4000, "Disk is not available"},
      {4001, "The maximum storage size was reached"},
      {5000, "File IO error"},
      {6000, "Error while saving configuration"},
      {6001, "Configuration file is corrupt"},
      {6002, "Error in a provided configuration parameter"},
      {7000, "Unexpected internal application error"},
  };
  for (const auto &[code, text] : table) {
    EXPECT_EQ(result_code_text(code), text) << code;
  }
}

TEST(ResultCode, ValuesThatAreNoCodesGetTheFallbackText) {
  // Mostly numbers just beside a defined block: 2000 to 2003 are codes, so 1999 and 2004 are
  // tried.
  const ResultCode not_codes[] = {1,    501,  999,  1000, 1999, 2004, 3004,
                                  4002, 5001, 6003, 7001, 0x80000000u, UINT32_MAX};
  for (ResultCode code : not_codes) {
    EXPECT_STREQ(result_code_text(code), "Unexpected error code") << code;
  }
}

TEST(ResultCode, TextIsStable) {
  // These compare pointers, not characters: a repeated call must return the same address, and two
  // different unknown codes must share one fallback string.
  EXPECT_EQ(result_code_text(3002), result_code_text(3002));
  EXPECT_EQ(result_code_text(12345), result_code_text(54321));
}

}  // namespace
