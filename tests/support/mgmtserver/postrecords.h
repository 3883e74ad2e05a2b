#pragma once

#include <string>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// Appends the body of a run-results, alerts, command-status or dumps post, as one line
// of compact JSON, to run-results.jsonl, alerts.jsonl, command-status.jsonl or
// dumps.jsonl in directory; other posts are not kept. A body that is not JSON is kept
// as it came, its line breaks made blanks. Returns the file written, or empty.
std::string RecordPostBody(const std::string& directory, const RecordedRequest& request);

// Appends a command-fetch reply body that carries commands, as one line, to
// served-commands.jsonl in directory. Returns the file written, or empty.
std::string RecordServedCommands(const std::string& directory, const std::string& replyBody);

}  // namespace QelTest
