/*
 * Tests the INI reader and writer in platform::ini. A table of small files checks how getString
 * and getInt parse a value: case-insensitive names, trimming, quotes, comments, CRLF, BOM,
 * duplicates and the 32-bit range. Further tests check range-checked reads and their ERROR lines,
 * with secret values masked, and refusal of files that are not regular. The write tests check
 * in-place replacement that keeps the file's layout, refusal of unsafe text, concurrent writers
 * and writes through symbolic links. Each test works in its own TempDir, so no test sees another's
 * file.
 */
#include "platform/ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "platform/paths.h"
#include "test_util.h"

namespace ini = platform::ini;

namespace {

// One table row: `file` is written to cfg.ini and looked up as `section`/`key`, and both getters
// must give the expected results.
struct ReadCase {
    const char* name;
    const char* file;
    const char* section;
    const char* key;
    const char* expectText;  // getString with default "dflt"
    int expectInt;           // getInt with default 7
};

// Lets gtest show the case name instead of the raw bytes of the struct when a case fails.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class IniRead : public ::testing::TestWithParam<ReadCase> {};

// Both getters read the same file, so one row checks the text form and the number form of one
// value.
TEST_P(IniRead, ReadsLikeTheProfileFunctions) {
    const ReadCase& c = GetParam();
    testutil::TempDir dir;
    std::string path = dir.file("cfg.ini");
    testutil::writeFile(path, c.file);
    EXPECT_EQ(ini::getString(path, c.section, c.key, "dflt"), c.expectText);
    EXPECT_EQ(ini::getInt(path, c.section, c.key, 7), c.expectInt);
}

// Instance names come from `name`, so each must be unique and a valid identifier. The text and
// number forms can differ: "42A9" reads as text whole but as 42 from its leading digits, and "k="
// is an empty string yet gives getInt's default 7, because an empty value is not 0.
INSTANTIATE_TEST_SUITE_P(
    Table, IniRead,
    ::testing::Values(ReadCase{"plain", "[a]\nk=5\n", "a", "k", "5", 5},
                      ReadCase{"case_insensitive_names", "[Local_Config_Port]\nLOCAL_config_port_UDP=8997\n",
                               "local_config_port", "local_config_port_udp", "8997", 8997},
                      ReadCase{"trimming", "  [ a ]  \n   k   =   42   \n", "a", "k", "42", 42},
                      ReadCase{"double_quotes", "[a]\nk=\"quoted value\"\n", "a", "k", "quoted value", 0},
                      ReadCase{"single_quotes", "[a]\nk='x'\n", "a", "k", "x", 0},
                      ReadCase{"unbalanced_quote_kept", "[a]\nk=\"x\n", "a", "k", "\"x", 0},
                      ReadCase{"comment_line", "[a]\n;k=1\nk=2\n", "a", "k", "2", 2},
                      ReadCase{"semicolon_inside_value", "[a]\nk=1;2\n", "a", "k", "1;2", 1},
                      ReadCase{"crlf", "[a]\r\nk=3\r\n", "a", "k", "3", 3},
                      ReadCase{"bom", "\xEF\xBB\xBF[a]\nk=4\n", "a", "k", "4", 4},
                      ReadCase{"first_duplicate_wins", "[a]\nk=1\nk=2\n", "a", "k", "1", 1},
                      ReadCase{"other_section_not_read", "[b]\nk=1\n[a]\nj=2\n", "a", "k", "dflt", 7},
                      ReadCase{"missing_key_default", "[a]\nj=1\n", "a", "k", "dflt", 7},
                      ReadCase{"missing_file_default", "", "a", "k", "dflt", 7},
                      ReadCase{"leading_digits", "[a]\nk=42A9\n", "a", "k", "42A9", 42},
                      ReadCase{"no_digits_zero", "[a]\nk=abc\n", "a", "k", "abc", 0},
                      ReadCase{"negative", "[a]\nk=-1\n", "a", "k", "-1", -1},
                      ReadCase{"empty_value_default", "[a]\nk=\n", "a", "k", "", 7},
                      // Nothing wraps: outside the 32-bit range is the default.
                      ReadCase{"int_max", "[a]\nk=2147483647\n", "a", "k", "2147483647", 2147483647},
                      ReadCase{"int_min", "[a]\nk=-2147483648\n", "a", "k", "-2147483648", INT32_MIN},
                      ReadCase{"just_over_int_max", "[a]\nk=2147483648\n", "a", "k", "2147483648", 7},
                      ReadCase{"just_under_int_min", "[a]\nk=-2147483649\n", "a", "k", "-2147483649", 7},
                      ReadCase{"would_wrap_to_1", "[a]\nk=4294967297\n", "a", "k", "4294967297", 7},
                      ReadCase{"long_digits_then_text", "[a]\nk=99999999999999999999x\n", "a", "k",
                               "99999999999999999999x", 7},
                      ReadCase{"line_without_equals_ignored", "[a]\nk\nk=9\n", "a", "k", "9", 9}),
    [](const auto& info) { return std::string(info.param.name); });

// The last two arguments of getInt bound the value. A value outside them gives the caller's
// default and logs an ERROR, which log4cplus numbers 40000. For example, 4295032831 is above
// 65535, so the default 0 comes back.
TEST(IniRead, OutOfRangeTakesTheDefaultWithAnErrorNamingTheKey) {
    testutil::TempDir dir;
    std::string path = dir.file("cfg.ini");
    testutil::writeFile(path, "[s]\nport=4295032831\nflag=2\nok=65535\nneg=-1\n");
    testutil::LogCapture log;
    EXPECT_EQ(ini::getInt(path, "s", "port", 0, 0, 65535), 0);
    EXPECT_EQ(ini::getInt(path, "s", "flag", 0, 0, 1), 0);
    EXPECT_EQ(ini::getInt(path, "s", "ok", 0, 0, 65535), 65535);
    EXPECT_EQ(ini::getInt(path, "s", "neg", 5, 0, 65535), 5);
    // Only three of the four keys log, because ok=65535 sits on the upper bound and the bound is
    // inclusive.
    EXPECT_EQ(log.count("is outside"), 3);
    EXPECT_EQ(log.levelOf("[s] port = 4295032831 is outside 0..65535; the default 0 is used"), 40000);
    EXPECT_EQ(log.levelOf("[s] flag = 2 is outside 0..1"), 40000);
    EXPECT_EQ(log.levelOf("[s] neg = -1 is outside 0..65535; the default 5 is used"), 40000);
    bool out = false;
    // parseInt returns its fallback and sets the flag when the number does not fit 32 bits. The
    // second call clears the flag again, and spaces around the digits are accepted.
    EXPECT_EQ(ini::parseInt("4294967296", 3, &out), 3);
    EXPECT_TRUE(out);
    EXPECT_EQ(ini::parseInt(" 12 ", 3, &out), 12);
    EXPECT_FALSE(out);
}

// Text with no digits reads as 0 (the profile functions' rule) and says so in an ERROR naming the key;
// the text is shown escaped and cut, and a secret's never.
TEST(IniRead, TextWithoutDigitsReadsAsZeroWithAnErrorNamingTheKey) {
    // One key of the shared [s] section and what a read of it must log.
    struct Case {
        const char* line;
        const char* key;
        int expect;          // getInt with default 7
        const char* logged;  // the ERROR's text, or nullptr for none
    };
    // The value has 60 letters, but the ERROR shows only the first 37 and then "...".
    const std::string longWord(60, 'w');
    const std::string longLine = "long=" + longWord;
    const std::string longLogged = "[s] long = " + std::string(37, 'w') + "... is not a number";
    // Values of the secret-like keys appear as *** in both the "not a number" and the "is outside"
    // errors, even for the mixed-case Access_KEY. Digits followed by text and plain negatives read
    // without any error.
    const Case cases[] = {
        {"enable_record=abc", "enable_record", 0, "[s] enable_record = abc is not a number; it reads as 0"},
        {"sign=-", "sign", 0, "[s] sign = - is not a number; it reads as 0"},
        {"quoted=\"on\"", "quoted", 0, "[s] quoted = on is not a number; it reads as 0"},
        {"ctl=a\001b", "ctl", 0, "[s] ctl = a\\x01b is not a number; it reads as 0"},
        {longLine.c_str(), "long", 0, longLogged.c_str()},
        {"oss_secret=hunter2", "oss_secret", 0, "[s] oss_secret = *** is not a number"},
        {"oss_key=AKIDsecretish", "oss_key", 0, "[s] oss_key = *** is not a number"},
        {"Access_KEY=99999999999AKID", "Access_KEY", 7, "[s] Access_KEY = *** is outside"},
        {"digits_then_text=42A9", "digits_then_text", 42, nullptr},
        {"plain=-3", "plain", -3, nullptr},
        {"empty=", "empty", 7, nullptr},
    };
    // All lines go into one file, so each key is read from among the others.
    std::string file = "[s]\n";
    for (const auto& c : cases) file += std::string(c.line) + "\n";
    testutil::TempDir dir;
    std::string path = dir.file("cfg.ini");
    testutil::writeFile(path, file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh capture for each key makes the line counts cover this one getInt call.
        testutil::LogCapture log;
        EXPECT_EQ(ini::getInt(path, "s", c.key, 7), c.expect);
        if (!c.logged) {
            // gtest builds the failure message only when the check fails, so front() runs only
            // when lines exist.
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
            continue;
        }
        EXPECT_EQ(log.levelOf(c.logged), 40000);
        EXPECT_EQ(log.lines().size(), 1u);
        // Neither secret fragment may show up in any captured line.
        for (const char* secret : {"hunter2", "AKID"}) EXPECT_FALSE(log.contains(secret));
    }
}

// A FIFO (or anything but a regular file) is never opened for reading, so it cannot block the reader,
// and is never replaced by a write.
TEST(IniRead, NonRegularFileIsNotReadAndNotReplaced) {
    testutil::TempDir dir;
    std::string fifo = dir.file("cfg.ini");
    // Opening a FIFO for reading would wait for a writer, so a reader that opened it would hang
    // here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ini::getString(fifo, "a", "k", "dflt"), "dflt");
    EXPECT_EQ(ini::getInt(fifo, "a", "k", 7), 7);
    // The write is refused with kIoError, and lstat shows the FIFO still in place rather than a
    // new regular file.
    EXPECT_EQ(ini::writeString(fifo, "a", "k", "v"), ini::kIoError);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // The text starts non-empty to show that readRegularFile empties it even when it refuses the
    // file.
    std::string text = "x";
    EXPECT_EQ(platform::readRegularFile(fifo, text), platform::FileRead::NotRegular);
    EXPECT_EQ(text, "");
    EXPECT_EQ(platform::readRegularFile(dir.path(), text), platform::FileRead::NotRegular);
    EXPECT_EQ(platform::readRegularFile(dir.file("missing"), text), platform::FileRead::Missing);
    // /dev/null is a device, so openRegularFile refuses it with -1 and sets errno to EINVAL.
    EXPECT_EQ(platform::openRegularFile("/dev/null", O_RDWR), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Section and key are matched without regard to case, and a replaced line takes the caller's
// spelling (OSS_URL). A new key goes after the last line of its section, before the blank line,
// and an unknown section is added at the end of the file.
TEST(IniWrite, ReplacesInPlaceKeepingCommentsAndUnknownKeys) {
    testutil::TempDir dir;
    std::string path = dir.file("cfg.ini");
    testutil::writeFile(path,
                        "; top comment\n[oss_info]\n; keys\noss_url=old\nunknown=keep\n\n[other]\nx=1\n");
    ASSERT_EQ(ini::writeString(path, "OSS_INFO", "OSS_URL", "new"), ini::kWritten);
    ASSERT_EQ(ini::writeString(path, "oss_info", "oss_key", "k1"), ini::kWritten);
    ASSERT_EQ(ini::writeString(path, "fresh", "a", "b"), ini::kWritten);
    EXPECT_EQ(testutil::readFile(path),
              "; top comment\n[oss_info]\n; keys\nOSS_URL=new\nunknown=keep\noss_key=k1\n\n[other]\nx=1\n"
              "[fresh]\na=b\n");
    EXPECT_EQ(ini::getString(path, "oss_info", "oss_url"), "new");
}

TEST(IniWrite, KeepsCrlfAndBomAndCreatesPrivateFile) {
    testutil::TempDir dir;
    std::string path = dir.file("crlf.ini");
    // The BOM and the CRLF line endings must come back unchanged after the value is replaced.
    testutil::writeFile(path, "\xEF\xBB\xBF[a]\r\nk=1\r\n", 0644);
    ASSERT_EQ(ini::writeString(path, "a", "k", "2"), ini::kWritten);
    EXPECT_EQ(testutil::readFile(path), "\xEF\xBB\xBF[a]\r\nk=2\r\n");

    std::string fresh = dir.file("new.ini");
    ASSERT_EQ(ini::writeString(fresh, "s", "k", "v"), ini::kWritten);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // A file the writer creates gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testutil::readFile(fresh), "[s]\nk=v\n");
}

// Each refused call must leave the file byte for byte as it was.
TEST(IniWrite, RefusesLineBreaksAndNul) {
    testutil::TempDir dir;
    std::string path = dir.file("cfg.ini");
    testutil::writeFile(path, "[a]\nk=1\n");
    // The NUL case needs its explicit length of 3, or the string would end at the NUL.
    for (std::string bad : {std::string("x\ny=2"), std::string("x\r"), std::string("x\0y", 3)})
        EXPECT_EQ(ini::writeString(path, "a", "k", bad), ini::kBadValue);
    // A section containing "]" and a newline could start a new section, and a key containing "="
    // could change where the value begins, so both are refused as kBadValue.
    EXPECT_EQ(ini::writeString(path, "a]\n[b", "k", "v"), ini::kBadValue);
    EXPECT_EQ(ini::writeString(path, "a", "k=j", "v"), ini::kBadValue);
    EXPECT_EQ(testutil::readFile(path), "[a]\nk=1\n");
}

// Two threads write 200 keys each into one file. Every key survives only if one thread's
// read-modify-write never overwrites the other's. An ASSERT_EQ inside the lambda returns only from
// the lambda, not from the test.
TEST(IniWrite, ConcurrentWritersLoseNothing) {
    testutil::TempDir dir;
    std::string path = dir.file("cfg.ini");
    constexpr int kKeys = 200;
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < kKeys; ++i)
            ASSERT_EQ(ini::writeString(path, "s", prefix + std::to_string(i), std::to_string(i)),
                      ini::kWritten);
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(ini::getInt(path, "s", "a" + std::to_string(i), -1), i);
        EXPECT_EQ(ini::getInt(path, "s", "b" + std::to_string(i), -1), i);
    }
    // No temp file is left behind.
    int files = 0;
    // Only cfg.ini may remain, so any temporary file a write uses must be gone.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// cfg.ini kept in a config folder behind a symbolic link: writes go to the link's target (which keeps
// its mode), the link stays, and nothing is left behind in either folder. A link that leads nowhere
// usable refuses the write with an ERROR naming it, and nothing is forked.
TEST(IniWrite, WritesThroughASymbolicLinkOrRefuses) {
    testutil::TempDir dir;
    const std::string confDir = dir.file("conf");
    const std::string progDir = dir.file("prog");
    std::filesystem::create_directories(confDir);
    std::filesystem::create_directories(progDir);
    const std::string target = confDir + "/cfg.ini";
    const std::string link = progDir + "/cfg.ini";
    testutil::writeFile(target, "[a]\nk=1\n", 0640);
    // chmod sets exactly 0640, so the later mode check shows that the writes through the link kept
    // the target's mode.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A relative link, resolved from the link's own folder.
    std::filesystem::create_symlink("../conf/cfg.ini", link);

    ASSERT_EQ(ini::writeString(link, "a", "k", "2"), ini::kWritten);
    ASSERT_EQ(ini::writeString(link, "b", "x", "y"), ini::kWritten);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(testutil::readFile(target), "[a]\nk=2\n[b]\nx=y\n");
    EXPECT_EQ(ini::getString(link, "b", "x"), "y");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Each folder must hold exactly one entry: the target in conf and the link in prog.
    for (const std::string& d : {confDir, progDir}) {
        int files = 0;
        for (auto& e : std::filesystem::directory_iterator(d)) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, 1) << d;
    }

    // Each case makes the link's target something other than a usable regular file.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // makes what the link points to
    };
    const Case cases[] = {
        {"dangling", [](const std::string&) {}},
        {"directory", [](const std::string& p) { std::filesystem::create_directories(p); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string to = dir.file(std::string("to-") + c.name);
        const std::string from = dir.file(std::string("link-") + c.name + ".ini");
        c.make(to);
        // Unlike the first link, this one is absolute.
        std::filesystem::create_symlink(to, from);
        testutil::LogCapture log;
        // Any result other than kWritten counts as a refusal.
        EXPECT_NE(ini::writeString(from, "a", "k", "v"), ini::kWritten);
        EXPECT_TRUE(std::filesystem::is_symlink(from));
        // The ERROR must name the link path the caller gave.
        EXPECT_TRUE(log.contains(from)) << "the ERROR names the link";
    }
}

}  // namespace
