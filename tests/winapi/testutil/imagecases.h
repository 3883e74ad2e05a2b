#pragma once

// Processes whose image files change under them as updates and clean-ups change them. Each
// runs a copy of /bin/sleep with bytes of its own at the end (an MD5 no other file has);
// once all run, their files are changed:
//   (a) a new file renamed over the path, as a package update does;
//   (b) the file removed;
//   (c) the file removed while a hard link elsewhere keeps it;
//   (d) the file removed, with a decoy named "<name> (deleted)" beside it;
//   (e) a file whose real name ends in " (deleted)", left alone.
// What a process must report is the path it started from; what it must never be lent is the
// facts of another file (the replacement, the decoy).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/winapi/testutil/helperprocess.h"

namespace TestUtil {

struct ImageCase {
    std::string label;
    std::string path;         // the host path the process started from
    std::string other;        // a file that is not its image, at or beside its path; empty if none
    bool stillImage = false;  // the file at path is still its running image
    std::unique_ptr<HelperProcess> process;
    pid_t pid() const { return process->pid(); }
};

class ImageCases {
public:
    // Files go to dir, named after prefix (a name no other test uses).
    ImageCases(const std::string& dir, const std::string& prefix) {
        const std::string keep = dir + "/" + prefix + "-kept";
        ::mkdir(keep.c_str(), 0700);
        Add("renamed over", dir + "/" + prefix + "-renamed", false);
        Add("removed", dir + "/" + prefix + "-removed", false);
        Add("removed, linked elsewhere", dir + "/" + prefix + "-linked", false);
        Add("removed beside a decoy", dir + "/" + prefix + "-decoy", false);
        Add("named so", dir + "/" + prefix + "-odd (deleted)", true);
        for (auto& c : cases) {
            c.process = std::make_unique<HelperProcess>(std::vector<std::string>{c.path, "600"});
        }

        auto& renamed = cases[0];
        renamed.other = renamed.path + ".new";
        Copy(renamed.other, "replacement of " + renamed.path);
        ok_ = ::rename(renamed.other.c_str(), renamed.path.c_str()) == 0;
        renamed.other = renamed.path;
        ok_ = ok_ && ::unlink(cases[1].path.c_str()) == 0;
        auto& linked = cases[2];
        ok_ = ok_ && ::link(linked.path.c_str(), (keep + "/linked").c_str()) == 0 &&
              ::unlink(linked.path.c_str()) == 0;
        auto& decoy = cases[3];
        ok_ = ok_ && ::unlink(decoy.path.c_str()) == 0;
        decoy.other = decoy.path + " (deleted)";
        Copy(decoy.other, "decoy of " + decoy.path);
    }

    // Every process runs and every change was made.
    bool Ready() const {
        for (const auto& c : cases) {
            if (c.pid() <= 0) return false;
        }
        return ok_;
    }

    std::vector<ImageCase> cases;

private:
    void Add(const std::string& label, const std::string& path, bool stillImage) {
        ImageCase c;
        c.label = label;
        c.path = path;
        c.stillImage = stillImage;
        Copy(path, path);
        cases.push_back(std::move(c));
    }

    static void Copy(const std::string& path, const std::string& tag) {
        {
            std::ifstream in("/bin/sleep", std::ios::binary);
            std::ofstream out(path, std::ios::binary);
            out << in.rdbuf() << "\n" << tag << "\n";
        }
        ::chmod(path.c_str(), 0700);
    }

    bool ok_ = true;
};

}  // namespace TestUtil
