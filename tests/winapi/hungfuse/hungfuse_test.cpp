// A program runs from a FUSE file system whose server has stopped answering: what the
// kernel answers without asking the server, and what the layer answers about it.

#include "../testutil/hungfuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "../testutil/boundedcall.h"
#include "../testutil/helperprocess.h"
#include "../testutil/tempdir.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/processes.h"
#include "winapi/utf.h"

using namespace WinApi;
using TestUtil::BoundedCall;
using TestUtil::HungFuse;

namespace {

std::string MountInfo() {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The state letter of a thread of this process.
char ThreadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class HungFuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
        const std::string path = fuse.FilePath();
        program = ::fork();
        if (program == 0) {
            ::execl(path.c_str(), "hungprog", "600", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(program, 0);
        fuse.Adopt(program);
        ASSERT_TRUE(TestUtil::WaitFor([&] { return TestUtil::ExeOf(program) == fuse.FilePath(); }));
    }

    HungFuse fuse{"/bin/sleep", "hungprog"};
    pid_t program = -1;
};

// statx with AT_STATX_DONT_SYNC answers the running image's device and inode from what the
// kernel holds, where a plain stat of the same link asks the server and waits; closing the
// connection's last descriptor frees the waiting call, and nothing of the mount stays.
TEST_F(HungFuseTest, TheKernelAnswersTheHeldImageWithoutTheServerAndTeardownFreesEveryCall) {
    const std::string exe = "/proc/" + std::to_string(program) + "/exe";
    fuse.StopAnswering();

    struct statx held {};
    std::atomic<int> heldResult{-2};
    BoundedCall quick(
        [&] {
            heldResult =
                ::statx(AT_FDCWD, exe.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &held);
        },
        [&] { fuse.TearDown(); });
    ASSERT_TRUE(quick.Returned(5));
    EXPECT_EQ(heldResult.load(), 0);
    EXPECT_EQ(held.stx_ino, HungFuse::kFileInode);

    std::atomic<int> plainError{0};
    BoundedCall plain(
        [&] {
            struct stat st {};
            plainError = ::stat(exe.c_str(), &st) == 0 ? 0 : errno;
        },
        [&] { fuse.TearDown(); });
    const pid_t waiter = plain.Tid();
    // The request waits unread and the caller sleeps in the kernel.
    EXPECT_TRUE(TestUtil::WaitFor([&] { return fuse.RequestWaiting(); }, 5));
    EXPECT_TRUE(TestUtil::WaitFor(
        [&] { return ThreadState(waiter) == 'S' || ThreadState(waiter) == 'D'; }, 5));
    EXPECT_FALSE(plain.Done());

    const std::string mountPoint = fuse.MountPoint();
    fuse.TearDown();
    EXPECT_TRUE(plain.Returned(5));
    // ECONNABORTED for a request the abort found waiting, ENOTCONN after.
    EXPECT_TRUE(plainError.load() == ECONNABORTED || plainError.load() == ENOTCONN)
        << plainError.load();
    EXPECT_EQ(MountInfo().find(mountPoint), std::string::npos);
    EXPECT_NE(::access(mountPoint.c_str(), F_OK), 0);
}

// The layer's readings of the program answer at once; the looks that must reach the file
// system give up after a bounded wait with 21, and later ones on that mount at once.
TEST_F(HungFuseTest, TheLayerAnswersForTheProgramAndGivesUpOnItsFileSystemInBoundedTime) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(program));
    ASSERT_NE(process, nullptr);
    const std::u16string path = FromHostPath(fuse.FilePath());
    fuse.StopAnswering();

    std::atomic<int> step{0};
    ULONGLONG volume = 0, index = 0;
    char16_t name[1024] = {};
    DWORD nameLength = 0;
    BOOL idRead = FALSE, isImage = FALSE, isImageAgain = FALSE;
    DWORD isImageError = 0, againError = 0, longError = 0;
    std::chrono::steady_clock::duration again{};
    BoundedCall calls(
        [&] {
            ULONGLONG programStart = 0, stamp = 0;
            idRead = GetProcessImageFileId(process, &volume, &index, &programStart, &stamp);
            nameLength = GetModuleFileNameExW(process, nullptr, name, 1024);
            step = 1;
            if (!IsProcessImageFileW(process, path.c_str(), &isImage))
                isImageError = GetLastError();
            const auto start = std::chrono::steady_clock::now();
            if (!IsProcessImageFileW(process, path.c_str(), &isImageAgain))
                againError = GetLastError();
            again = std::chrono::steady_clock::now() - start;
            char16_t longName[1024];
            if (GetLongPathNameW(path.c_str(), longName, 1024) == 0) longError = GetLastError();
            step = 2;
        },
        [&] { fuse.TearDown(); });
    ASSERT_TRUE(TestUtil::WaitFor([&] { return step.load() >= 1; }, 5));
    EXPECT_TRUE(idRead);
    EXPECT_EQ(index, HungFuse::kFileInode);
    EXPECT_EQ(std::u16string(name, nameLength), path);
    ASSERT_TRUE(calls.Returned(15));
    EXPECT_EQ(isImageError, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(againError, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_LT(again, std::chrono::seconds(1));
    EXPECT_EQ(longError, static_cast<DWORD>(ERROR_NOT_READY));
    CloseHandle(process);
}

// The program runs through an overlay whose lower layer is the FUSE mount: a mount of a type
// of its own that waits wherever its lower layer waits.
class StackedHungFuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
        if (!fuse.StackOverlay()) GTEST_SKIP() << fuse.Why();
        const std::string path = fuse.OverlayFilePath();
        program = ::fork();
        if (program == 0) {
            ::execl(path.c_str(), "hungprog", "600", nullptr);
            ::_exit(127);
        }
        ASSERT_GT(program, 0);
        fuse.Adopt(program);
        ASSERT_TRUE(TestUtil::WaitFor([&] { return TestUtil::ExeOf(program) == path; }));
    }

    HungFuse fuse{"/bin/sleep", "hungprog"};
    pid_t program = -1;
};

// The program's readings answer at once; a look through the overlay gives up after a bounded
// wait, later looks there fail at once, and looks on other mounts still answer.
TEST_F(StackedHungFuseTest, LooksThroughAMountStackedOnItGiveUpThereAndNowhereElse) {
    TestUtil::TempDir elsewhere;
    const std::string elsewhereFile = elsewhere.path() + "/Elsewhere";
    std::ofstream(elsewhereFile) << "x";
    // Another case: a name the kernel does not hold, so the look reaches the file system.
    std::u16string elsewherePath = FromHostPath(elsewhereFile);
    for (auto& c : elsewherePath) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(program));
    ASSERT_NE(process, nullptr);
    const std::u16string path = FromHostPath(fuse.OverlayFilePath());
    const std::u16string other = FromHostPath(fuse.OverlayPoint() + "/other");
    fuse.StopAnswering();

    std::atomic<int> step{0};
    ULONGLONG index = 0;
    char16_t name[1024] = {};
    DWORD nameLength = 0;
    BOOL idRead = FALSE, isImage = FALSE;
    DWORD longError = 0, isImageError = 0, otherError = 0, elsewhereLength = 0;
    std::chrono::steady_clock::duration later{};
    BoundedCall calls(
        [&] {
            ULONGLONG volume = 0, programStart = 0, stamp = 0;
            idRead = GetProcessImageFileId(process, &volume, &index, &programStart, &stamp);
            nameLength = GetModuleFileNameExW(process, nullptr, name, 1024);
            step = 1;
            char16_t longName[1024];
            if (GetLongPathNameW(path.c_str(), longName, 1024) == 0) longError = GetLastError();
            const auto start = std::chrono::steady_clock::now();
            if (!IsProcessImageFileW(process, path.c_str(), &isImage))
                isImageError = GetLastError();
            if (GetLongPathNameW(other.c_str(), longName, 1024) == 0) otherError = GetLastError();
            later = std::chrono::steady_clock::now() - start;
            elsewhereLength = GetLongPathNameW(elsewherePath.c_str(), longName, 1024);
            step = 2;
        },
        [&] { fuse.TearDown(); });
    ASSERT_TRUE(TestUtil::WaitFor([&] { return step.load() >= 1; }, 5));
    EXPECT_TRUE(idRead);
    EXPECT_EQ(index, HungFuse::kFileInode);
    EXPECT_EQ(std::u16string(name, nameLength), path);
    ASSERT_TRUE(calls.Returned(15));
    EXPECT_EQ(longError, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(isImageError, static_cast<DWORD>(ERROR_NOT_READY));
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_READY));
    // Neither waited a whole look's 2 s.
    EXPECT_LT(later, std::chrono::seconds(2));
    EXPECT_EQ(elsewhereLength, elsewherePath.size());
    CloseHandle(process);
}

}  // namespace
