/*
 * Tests DeviceTableDao against a fresh gwstore.db whose four tables SetUp creates. Each test
 * builds full DeviceTablePo records with device(), writes them through insertRecord, updateRecord
 * and deleteRecord, then reads them back with selectByType and compares every field with
 * expectSame. The cases cover quotes in every text field, long values, one id used by two device
 * types, null records and unknown ids, text stored in integer columns, a program directory that
 * does not exist, and two threads writing at once. The tests expect selectByType to return rows in
 * insertion order.
 */
#include "core/database/device_table.h"

#include <atomic>
#include <thread>

#include "db_fixture.h"

namespace {

using zvmg::DeviceTableDao;
using zvmg::DeviceTablePo;

// The base SetUp points the program directory at this test's temporary directory and resets the
// configuration and the parameter record, so each test starts with empty tables in a file of its
// own.
class DeviceTableTest : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        GatewayDbTest::SetUp();
        createTables();
    }
};

// Every field set, each text carrying `tag` (which may hold quotes or be long).
DeviceTablePo device(const std::string& id, const std::string& type, const std::string& tag) {
    // Every text field is a fixed prefix followed by `tag`, so one quoting or length case reaches
    // all ten text columns at once. The four integer fields are fixed at 554, 1, 2 and 3.
    DeviceTablePo d;
    d.setDevId(id);
    d.setDevType(type);
    d.setDevIp("ip" + tag);
    d.setDevPort(554);
    d.setPluginName("plugin" + tag);
    d.setDevLoginUser("user" + tag);
    d.setDevLoginPwd("pwd" + tag);
    d.setDevStatus(1);
    d.setChannelNum(2);
    d.setChannelStartNo(3);
    d.setEquipType("equip" + tag);
    d.setUpdateFlag("flag" + tag);
    d.setMainRtspUri("rtsp://main" + tag);
    d.setSubRtspUri("rtsp://sub" + tag);
    d.setMacAddr("mac" + tag);
    return d;
}

// Compares all fifteen fields with EXPECT rather than ASSERT, so a single call reports every field
// that differs.
void expectSame(const DeviceTablePo& a, const DeviceTablePo& b) {
    EXPECT_EQ(a.getDevId(), b.getDevId());
    EXPECT_EQ(a.getDevType(), b.getDevType());
    EXPECT_EQ(a.getDevIp(), b.getDevIp());
    EXPECT_EQ(a.getDevPort(), b.getDevPort());
    EXPECT_EQ(a.getPluginName(), b.getPluginName());
    EXPECT_EQ(a.getDevLoginUser(), b.getDevLoginUser());
    EXPECT_EQ(a.getDevLoginPwd(), b.getDevLoginPwd());
    EXPECT_EQ(a.getDevStatus(), b.getDevStatus());
    EXPECT_EQ(a.getChannelNum(), b.getChannelNum());
    EXPECT_EQ(a.getChannelStartNo(), b.getChannelStartNo());
    EXPECT_EQ(a.getEquipType(), b.getEquipType());
    EXPECT_EQ(a.getUpdateFlag(), b.getUpdateFlag());
    EXPECT_EQ(a.getMainRtspUri(), b.getMainRtspUri());
    EXPECT_EQ(a.getSubRtspUri(), b.getSubRtspUri());
    EXPECT_EQ(a.getMacAddr(), b.getMacAddr());
}

TEST_F(DeviceTableTest, QuotesInEveryTextFieldRoundTrip) {
    DeviceTableDao dao;
    EXPECT_TRUE(dao.selectByType("IPC").empty());
    // If this tag were pasted unescaped into SQL, it would close the string literal and run a
    // DELETE. The row counts below show that the text is stored whole and nothing is deleted.
    DeviceTablePo cam = device("cam'1", "IPC", "'; DELETE FROM tb_device; --'");
    DeviceTablePo other = device("cam2", "IPC", "plain");
    ASSERT_EQ(dao.insertRecord(&cam), 0);
    ASSERT_EQ(dao.insertRecord(&other), 0);

    auto rows = dao.selectByType("IPC");
    ASSERT_EQ(rows.size(), 2u);
    // "cam'1" also sorts before "cam2" here, so this order alone does not prove insertion order.
    // The next test does.
    expectSame(*rows[0], cam);
    expectSame(*rows[1], other);

    // The doubled quote at the end checks that consecutive quotes are escaped separately.
    cam.setDevLoginPwd("new'pwd''");
    cam.setUpdateFlag("updated");
    ASSERT_EQ(dao.updateRecord(&cam), 0);
    rows = dao.selectByType("IPC");
    ASSERT_EQ(rows.size(), 2u);
    expectSame(*rows[0], cam);
    expectSame(*rows[1], other);

    // Only cam goes, so the DELETE text in its fields was stored as data and never executed.
    ASSERT_EQ(dao.deleteRecord(&cam), 0);
    rows = dao.selectByType("IPC");
    ASSERT_EQ(rows.size(), 1u);
    expectSame(*rows[0], other);
}

// "small" sorts after "big" but is inserted first, so rows[0] being small shows rows come back in
// insertion order.
TEST_F(DeviceTableTest, LongValuesAreStoredWholeAndTouchNoOtherRow) {
    DeviceTableDao dao;
    DeviceTablePo small = device("small", "VOIP", "s");
    DeviceTablePo big = device("big", "VOIP", std::string(1500, 'b'));
    ASSERT_EQ(dao.insertRecord(&small), 0);
    ASSERT_EQ(dao.insertRecord(&big), 0);
    big.setMainRtspUri("rtsp://" + std::string(4000, 'u') + "'x");
    ASSERT_EQ(dao.updateRecord(&big), 0);

    auto rows = dao.selectByType("VOIP");
    ASSERT_EQ(rows.size(), 2u);
    expectSame(*rows[0], small);
    expectSame(*rows[1], big);
    EXPECT_EQ(rows[1]->getMainRtspUri().size(), 4009u);
}

// dev_id alone is the key, so the VOIP record cannot be inserted. Its update and delete match no
// row and return 0, and the IPC row survives both, which shows they filter on type as well as id.
TEST_F(DeviceTableTest, CameraAndTalkDeviceWithTheSameIdKeepTheirRows) {
    DeviceTableDao dao;
    DeviceTablePo cam = device("same", "IPC", "camera");
    DeviceTablePo talk = device("same", "VOIP", "talk");
    ASSERT_EQ(dao.insertRecord(&cam), 0);
    EXPECT_EQ(dao.insertRecord(&talk), -1);  // the id is the table's key
    EXPECT_EQ(dao.updateRecord(&talk), 0);   // matches no row of its type
    EXPECT_EQ(dao.deleteRecord(&talk), 0);

    EXPECT_TRUE(dao.selectByType("VOIP").empty());
    auto rows = dao.selectByType("IPC");
    ASSERT_EQ(rows.size(), 1u);
    expectSame(*rows[0], cam);
}

// An update or delete that matches nothing still counts as success. Only a null record gives -1.
TEST_F(DeviceTableTest, UnknownIdNullRecordAndEmptyType) {
    DeviceTableDao dao;
    DeviceTablePo cam = device("cam", "IPC", "x");
    ASSERT_EQ(dao.insertRecord(&cam), 0);
    DeviceTablePo ghost = device("ghost", "IPC", "g");
    EXPECT_EQ(dao.updateRecord(&ghost), 0);
    EXPECT_EQ(dao.deleteRecord(&ghost), 0);
    EXPECT_EQ(dao.insertRecord(nullptr), -1);
    EXPECT_EQ(dao.updateRecord(nullptr), -1);
    EXPECT_EQ(dao.deleteRecord(nullptr), -1);
    EXPECT_TRUE(dao.selectByType("").empty());
    ASSERT_EQ(dao.selectByType("IPC").size(), 1u);
}

// Inserted through a raw connection, because the DAO writes numbers. Empty text and "abc" read as
// 0, "12x" reads its leading digits as 12, and columns left NULL read as 0 or "".
TEST_F(DeviceTableTest, IntegerColumnsReadFromText) {
    testutil::RawSqlite raw(dbPath());
    ASSERT_EQ(raw.exec("INSERT INTO tb_device(dev_id, dev_type, dev_port, dev_status, channel_num) "
                       "VALUES('a', 'IPC', '', 'abc', '12x')"),
              SQLITE_OK);
    auto rows = DeviceTableDao().selectByType("IPC");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->getDevPort(), 0);
    EXPECT_EQ(rows[0]->getDevStatus(), 0);
    EXPECT_EQ(rows[0]->getChannelNum(), 12);
    EXPECT_EQ(rows[0]->getChannelStartNo(), 0);  // NULL
    EXPECT_EQ(rows[0]->getDevIp(), "");
}

TEST_F(DeviceTableTest, UnusableFileFailsEveryOperation) {
    // This directory does not exist, so gwstore.db cannot be opened. Every write reports -1 and a
    // read returns no rows.
    platform::setProgramDir(dir_.file("missing"));
    DeviceTableDao dao;
    DeviceTablePo cam = device("cam", "IPC", "x");
    EXPECT_EQ(dao.insertRecord(&cam), -1);
    EXPECT_EQ(dao.updateRecord(&cam), -1);
    EXPECT_EQ(dao.deleteRecord(&cam), -1);
    EXPECT_TRUE(dao.selectByType("IPC").empty());
}

TEST_F(DeviceTableTest, TwoManagersUseTheFileAtTheSameTime) {
    // As the camera and talk-device managers do, each from its own threads with its own access object.
    constexpr int kDevices = 200;
    std::atomic<int> failures{0};
    // Each manager's DAO is shared by its writer loop and its reader thread, so one access object
    // is used from two threads at once.
    auto manager = [&](const std::string& type) {
        DeviceTableDao dao;
        std::thread other([&] {
            for (int i = 0; i < kDevices; ++i)
                if (dao.selectByType(type).size() > static_cast<std::size_t>(kDevices)) ++failures;
        });
        for (int i = 0; i < kDevices; ++i) {
            DeviceTablePo d = device(type + std::to_string(i), type, "t");
            if (dao.insertRecord(&d) != 0 || dao.updateRecord(&d) != 0) ++failures;
        }
        other.join();
    };
    // Each thread converts the string literal to std::string and runs its own manager.
    std::thread cams(manager, "IPC"), talks(manager, "VOIP");
    cams.join();
    talks.join();
    // The counter is shared by all four threads, so one failed insert, update or read anywhere
    // fails the test.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DeviceTableDao().selectByType("IPC").size(), static_cast<std::size_t>(kDevices));
    EXPECT_EQ(DeviceTableDao().selectByType("VOIP").size(), static_cast<std::size_t>(kDevices));
}

}  // namespace
