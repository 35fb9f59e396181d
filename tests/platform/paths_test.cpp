// writeFileAtomically over files of another owner: the file replaced keeps its owner and group, and its
// mode (a link's target exactly, set-id bits included; a plain file within what the caller asks for).
#include "platform/paths.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures/log_capture.h"
#include "fixtures/name_service.h"
#include "platform/ini.h"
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

// A writer that is not root may not give a file away. Its writes are made all the same: the file becomes
// its own, keeps its group when the writer belongs to that group, and keeps its mode within what the
// writer asks for (cfg.ini: 0600); each such file is reported in one line, once.
constexpr uid_t kGateway = 47131;    // the gateway's user, group 47131 of its own
constexpr gid_t kOperators = 47132;  // a group the gateway's user belongs to as well
constexpr uid_t kOperator = 47133;   // another user, group 47133 of its own

struct PlainUserCase {
    const char* name;
    bool throughLink;  // prog/cfg.ini -> ../conf/cfg.ini
    uid_t oldUid;
    gid_t oldGid;
    unsigned oldMode;
    gid_t expectGid;
    unsigned expectMode;
};

void PrintTo(const PlainUserCase& c, std::ostream* os) {
    *os << c.name;
}

class PlainUserWrites : public ::testing::TestWithParam<PlainUserCase> {};

TEST_P(PlainUserWrites, WriteIsMadeAndKeepsWhatTheWriterMaySet) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
    const PlainUserCase& c = GetParam();
    testutil::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string progDir = dir.file("prog");
    const std::string confDir = dir.file("conf");
    std::filesystem::create_directories(progDir);
    std::filesystem::create_directories(confDir);
    // The program folder is the gateway's; the operator's folder lets its group write.
    ASSERT_EQ(::chown(progDir.c_str(), kGateway, kGateway), 0);
    ASSERT_EQ(::chown(confDir.c_str(), kOperator, kOperators), 0);
    ASSERT_EQ(::chmod(confDir.c_str(), 0770), 0);
    const std::string target = (c.throughLink ? confDir : progDir) + "/cfg.ini";
    const std::string written = progDir + "/cfg.ini";
    testutil::writeFile(target, "[oss_info]\nbucket=old\n");
    ASSERT_EQ(::chown(target.c_str(), c.oldUid, c.oldGid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
    if (c.throughLink) std::filesystem::create_symlink("../conf/cfg.ini", written);

    const int rc = fixtures::inChild([&] {
        const gid_t groups[] = {kOperators};
        if (setgroups(1, groups) != 0 || setresgid(kGateway, kGateway, kGateway) != 0 ||
            setresuid(kGateway, kGateway, kGateway) != 0)
            return fixtures::kChildSkipped;
        testutil::LogCapture log;
        if (platform::ini::writeString(written, "oss_info", "bucket", "b1") != platform::ini::kWritten)
            return 1;
        if (platform::ini::writeString(written, "oss_info", "endpoint", "e1") != platform::ini::kWritten)
            return 2;
        // Once per file, naming it.
        return log.count("this user may not keep its owner or group") == 1 && log.contains(target) ? 0 : 3;
    });
    ASSERT_NE(rc, fixtures::kChildSkipped) << "cannot change to another user";
    EXPECT_EQ(rc, 0) << "1/2: a write refused, 3: not reported exactly once";
    EXPECT_EQ(testutil::readFile(target), "[oss_info]\nbucket=b1\nendpoint=e1\n");
    EXPECT_EQ(c.throughLink, std::filesystem::is_symlink(written));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kGateway);
    EXPECT_EQ(st.st_gid, c.expectGid);
    EXPECT_EQ(st.st_mode & 07777, c.expectMode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(confDir), {}), c.throughLink ? 1 : 0)
        << "no temp file is left";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlainUserWrites,
    ::testing::Values(
        // What "chown gateway cfg.ini" run by root leaves: the gateway's file in root's group.
        PlainUserCase{"OwnFileInAForeignGroup", false, kGateway, 0, 0600, kGateway, 0600},
        // An operator's file in a group the gateway belongs to: the group stays, the mode within 0600.
        PlainUserCase{"LinkToAnotherOwnersFileInItsGroup", true, kOperator, kOperators, 0660, kOperators,
                      0600},
        // Neither the owner nor the group can be kept: the writer's own.
        PlainUserCase{"LinkToAnotherOwnersFileInAForeignGroup", true, kOperator, kOperator, 0644, kGateway,
                      0600}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
