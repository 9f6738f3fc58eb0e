// run_record.h - a client run's results as data: after the report, one JSON
// record of the run appended to a file as one line (JSON Lines), so that
// many runs can share one file. The record's fields are described by
// schema/ratebench-record.schema.json.
#ifndef RATEBENCH_RUN_RECORD_H
#define RATEBENCH_RUN_RECORD_H

#include <time.h>

#include "launcher.h"

// Opens path for appending records (created when missing; "-" is standard
// output, where the record then follows all the run printed) and makes
// sure that it takes writes; returns its descriptor, or -1 after a line on
// standard error that names program, the file and the reason.
int open_run_record(const char *program, const std::string &path);

// The record of the client run that has just ended with its report, as
// the module holds it after the run: the launch how (its board on how.cpu),
// begun at start_time.
std::string run_record(const launch &how, time_t start_time);

// Appends record and a newline to the file at fd in one write, then closes
// it; false after a line on standard error when the write failed.
bool append_run_record(const char *program, const std::string &path, int fd,
                       const std::string &record);

#endif
