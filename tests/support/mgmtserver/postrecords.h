#pragma once

#include <string>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// Appends the body of a run-results or alerts post, as one line of compact JSON,
// to run-results.jsonl or alerts.jsonl in directory; other posts are not kept.
// Returns the file written, or empty.
std::string RecordPostBody(const std::string& directory, const RecordedRequest& request);

}  // namespace QelTest
