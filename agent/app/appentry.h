#pragma once

#include <ostream>

// The process entry: parses the command line, answers "help" and "version", or runs
// the agent as the service or in the console. Returns the process exit code: 0, or
// 1 for a rejected command line (the reason goes to err; nothing is started) and for
// a run that ended with a FATAL failure.
int AgentMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
