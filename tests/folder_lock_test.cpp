// The lock on a spool folder: one process at a time puts right what a crash
// left there, and a replay never takes a running writer's files for
// leftovers.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback_server.h"
#include "spool/folder_lock.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// flock belongs to the open file: a second holder is refused even in the
// same process, while the spools of one process share theirs.
TEST(FolderLock, OneHolderAtATimeAndOneLockPerProcess)
{
    vxtest::TempDir dir;
    const std::string folder = dir.Path().string();
    htsFolderLock first, second;
    ASSERT_EQ(first.Take(folder), 0);
    EXPECT_EQ(second.Take(folder), EWOULDBLOCK);
    first.Release();
    EXPECT_EQ(second.Take(folder), 0);
    second.Release();

    int error = 0;
    {
        std::shared_ptr<const htsFolderLock> a = htsShareFolderLock(folder, error);
        ASSERT_TRUE(a) << error;
        // Another spelling of the same folder is the same lock.
        const std::shared_ptr<const htsFolderLock> b = htsShareFolderLock(folder + "/.", error);
        EXPECT_EQ(a, b);
        EXPECT_EQ(first.Take(folder), EWOULDBLOCK);
        a.reset();
        EXPECT_EQ(first.Take(folder), EWOULDBLOCK) << "let go while another spool still held it";
    }
    EXPECT_EQ(first.Take(folder), 0) << "still held after its last holder let go";
    EXPECT_FALSE(htsShareFolderLock(folder, error));
    EXPECT_EQ(error, EWOULDBLOCK);
}

// The folder may have been prepared by someone else: a link at the lock's
// name is never followed, whether it points to a file or to nothing yet.
TEST(FolderLock, NeverOpensThroughALink)
{
    vxtest::TempDir dir, elsewhere;
    const fs::path existing = elsewhere.Write("precious", "untouched\n");
    const fs::path missing = elsewhere.Path() / "made-by-the-lock";
    for (const fs::path &target : { existing, missing }) {
        fs::remove(dir.Path() / htsFolderLock::name);
        fs::create_symlink(target, dir.Path() / htsFolderLock::name);
        htsFolderLock lock;
        EXPECT_EQ(lock.Take(dir.Path().string()), ELOOP) << target;
        int error = 0;
        EXPECT_FALSE(htsShareFolderLock(dir.Path().string(), error)) << target;
        EXPECT_EQ(error, ELOOP);
    }
    EXPECT_EQ(ReadFile(existing), "untouched\n");
    EXPECT_FALSE(fs::exists(missing));
}
