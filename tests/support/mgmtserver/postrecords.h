#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// What a post carrying dump records holds: the records' types in body order, and whether
// it is a command's answer (a command status whose payload has "dumps").
struct DumpPost {
    std::vector<std::string> types;
    bool command = false;
};

// The dump records of a post to the dumps path, or of a command status carrying them;
// nothing for any other post. A dumps post whose body cannot be read has no types.
std::optional<DumpPost> ReadDumpPost(const RecordedRequest& request);

// Keeps the body of a post, and returns the file written (the dump body's own file for a
// dump), or empty when the post is not kept:
// - run-results, alerts, command-status and dumps posts: one line of compact JSON appended
//   to run-results.jsonl, alerts.jsonl, command-status.jsonl or dumps.jsonl; a body that is
//   not JSON is kept as it came, its line breaks made blanks;
// - every dump body (ReadDumpPost) also as received in a file of its own,
//   dumps/NNNN-TYPE[+TYPE].json, or NNNN-TYPE-command.json for a command's answer, where
//   NNNN counts the dump bodies of the directory from 0001 in arrival order.
std::string RecordPostBody(const std::string& directory, const RecordedRequest& request);

// Appends a command-fetch reply body that carries commands, as one line, to
// served-commands.jsonl in directory. Returns the file written, or empty.
std::string RecordServedCommands(const std::string& directory, const std::string& replyBody);

}  // namespace QelTest
