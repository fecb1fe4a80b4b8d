#pragma once
// A program run as a user runs it from a shell, for tables of rows: its arguments with the
// redirections of its streams, how it ended, and what it printed on the streams left to the test.
//
//   platform::testing::ExpectProgramRows(program, {{"--help 2>/dev/null", 0, "usage: "},
//                                                  {"--help >/dev/full", 1, "prog: error"}});

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/testing.h"

namespace platform::testing {

struct ProgramRow {
  std::string args;     ///< arguments and redirections as a shell reads them ("-h >/dev/full")
  int status;           ///< the exit status
  std::string printed;  ///< the start of what its streams not redirected took; empty: nothing
};

/// Runs program (a path) with each row's arguments through /bin/sh, its standard output and
/// standard error read together where the row leaves them, and checks the status and the text.
inline void ExpectProgramRows(const std::string& program, const std::vector<ProgramRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const ShellResult r = RunShell("{ " + program + " " + row.args + "; }");
    EXPECT_EQ(r.status, row.status) << r.output;
    if (row.printed.empty())
      EXPECT_EQ(r.output, "");
    else
      EXPECT_TRUE(r.output.starts_with(row.printed)) << r.output;
  }
}

}  // namespace platform::testing
