// One photo from file to file: the request quenza-smooth hands the engine, and
// the line it prints when the run fails.
#pragma once

#include "cli/options.h"
#include "quenza/job.h"

#include <string>

namespace quenza::cli {

// Smooths `input` with the options' parameters, device and pixel limit into
// `output`; an existing output is replaced only when `replace` is set.
SmoothingRequest photoRequest(const std::string& input, const std::string& output,
                              const Options& options, bool replace);

// The one line (without the program's name) that says why the run of `input`
// into `output` failed. Not for SameFile, which single runs and batches word
// differently.
std::string failureText(const JobResult& result, const std::string& input,
                        const std::string& output);

} // namespace quenza::cli
