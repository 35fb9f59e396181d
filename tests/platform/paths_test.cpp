// writeFileAtomically over files of another owner: the file replaced keeps its owner and group, and its
// mode (a link's target exactly, set-id bits included; a plain file within what the caller asks for).
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_util.h"

namespace {

constexpr uid_t kOtherUser = 65534;   // nobody
constexpr gid_t kOtherGroup = 65534;  // nogroup

struct OwnerCase {
    const char* name;
    bool throughLink;
    unsigned oldMode;
    unsigned askedMode;
    unsigned expectMode;
};

void PrintTo(const OwnerCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteKeepsOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(WriteKeepsOwner, OwnerGroupAndModeStay) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const OwnerCase& c = GetParam();
    testutil::TempDir dir;
    const std::string confDir = dir.file("conf");
    const std::string progDir = dir.file("prog");
    std::filesystem::create_directories(confDir);
    std::filesystem::create_directories(progDir);
    const std::string target = (c.throughLink ? confDir : progDir) + "/cfg.ini";
    const std::string written = progDir + "/cfg.ini";
    testutil::writeFile(target, "old\n");
    ASSERT_EQ(::chown(target.c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
    if (c.throughLink) std::filesystem::create_symlink("../conf/cfg.ini", written);

    ASSERT_EQ(platform::writeFileAtomically(written, "new\n", c.askedMode), 0);
    EXPECT_EQ(testutil::readFile(target), "new\n");
    EXPECT_EQ(c.throughLink, std::filesystem::is_symlink(written));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_gid, kOtherGroup);
    EXPECT_EQ(st.st_mode & 07777, c.expectMode) << std::oct << (st.st_mode & 07777);
    // No temp file is left behind.
    for (const std::string& d : {confDir, progDir}) {
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(d)) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, c.throughLink || d == progDir ? 1 : 0) << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WriteKeepsOwner,
    ::testing::Values(OwnerCase{"LinkTargetKeepsItsMode", true, 0664, 0600, 0664},
                      // chown clears set-id bits: the mode is set after the owner.
                      OwnerCase{"LinkTargetKeepsSetIdBits", true, 06750, 0644, 06750},
                      OwnerCase{"PlainFileKeepsANarrowerMode", false, 0640, 0644, 0640},
                      // A caller that writes a private file (cfg.ini's secret) never gets a wider one.
                      OwnerCase{"PlainFileStaysWithinThePrivateModeAsked", false, 0664, 0600, 0600}),
    [](const auto& info) { return std::string(info.param.name); });

// A new file belongs to the writer and gets the mode asked for, less the umask.
TEST(WriteKeepsOwnerNew, NewFileIsTheWritersWithTheModeAsked) {
    testutil::TempDir dir;
    const std::string path = dir.file("fresh.ini");
    const mode_t mask = ::umask(022);
    ASSERT_EQ(platform::writeFileAtomically(path, "x\n", 0640), 0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(testutil::readFile(path), "x\n");
}

}  // namespace
