/*
 * Tests the SIP account table's data access object on tables the fixture creates before each test.
 * Rows are built by the account helper and compared field by field through fields, with quotes and
 * a 2000-byte password among the values. Rows are read back through a new DAO, so the results come
 * from the stored table.
 */
#include "core/database/sip_device_table.h"

#include "db_fixture.h"

namespace {

using zvmg::SipDeviceTableDao;
using zvmg::SipDeviceTablePo;

class SipDeviceTableTest : public dbtest::GatewayDbTest {
  protected:
    void SetUp() override {
        GatewayDbTest::SetUp();
        // createTables runs after the base SetUp, so every test starts with an empty table.
        createTables();
    }
};

SipDeviceTablePo account(const std::string& sip, const std::string& devId, const std::string& pwd) {
    SipDeviceTablePo a;
    a.setSipAccount(sip);
    a.setSipPwd(pwd);
    a.setSipDomain("sip.example.test");
    a.setSipDstAccount1("2001");
    // The single quote checks that quoted values are stored and read back unchanged.
    a.setSipDstAccount2("2002'b");
    a.setDevId(devId);
    return a;
}

std::vector<std::string> fields(const SipDeviceTablePo& a) {
    return {a.getSipAccount(),     a.getSipPwd(),         a.getSipDomain(),
            a.getSipDstAccount1(), a.getSipDstAccount2(), a.getDevId()};
}

TEST_F(SipDeviceTableTest, AccountsRoundTripAndAKeyIsNeverTakenTwice) {
    SipDeviceTableDao dao;
    EXPECT_TRUE(dao.selectAll().empty());
    SipDeviceTablePo a = account("10'01", "talk'1", "pa'ss''");
    SipDeviceTablePo b = account("1002", "talk2", std::string(2000, 'p'));
    ASSERT_EQ(dao.insertRecord(&a), 0);
    ASSERT_EQ(dao.insertRecord(&b), 0);

    SipDeviceTablePo again = account("10'01", "talk9", "other");
    // The same SIP account under another device id is refused with -1, so the account acts as a
    // unique key.
    EXPECT_EQ(dao.insertRecord(&again), -1);
    EXPECT_EQ(dao.insertRecord(nullptr), -1);

    auto rows = SipDeviceTableDao().selectAll();
    ASSERT_EQ(rows.size(), 2u);
    // Rows come back in the order they were inserted.
    EXPECT_EQ(fields(*rows[0]), fields(a));
    EXPECT_EQ(fields(*rows[1]), fields(b));
}

TEST_F(SipDeviceTableTest, AChangedAccountSurvivesARestart) {
    {
        SipDeviceTableDao dao;
        SipDeviceTablePo a = account("1001", "talk1", "old");
        SipDeviceTablePo b = account("1002", "talk2", "keep");
        ASSERT_EQ(dao.insertRecord(&a), 0);
        ASSERT_EQ(dao.insertRecord(&b), 0);
        SipDeviceTablePo changed = account("1003", "talk1", "new'pwd");
        changed.setSipDomain("other.test");
        // Updates match by device id: talk1 takes account 1003 and the new domain.
        EXPECT_EQ(dao.updateRecord(&changed), 0);
        SipDeviceTablePo clash = account("1002", "talk1", "x");  // another device's account
        // Account 1002 already belongs to talk2, so this update is refused.
        EXPECT_EQ(dao.updateRecord(&clash), -1);
        SipDeviceTablePo nobody = account("1009", "nobody", "x");
        // An unknown device id changes no row but still returns 0.
        EXPECT_EQ(dao.updateRecord(&nobody), 0);
        EXPECT_EQ(dao.updateRecord(nullptr), -1);
    }
    auto rows = SipDeviceTableDao().selectAll();  // as the account manager reloads at start
    ASSERT_EQ(rows.size(), 2u);
    SipDeviceTablePo expected = account("1003", "talk1", "new'pwd");
    expected.setSipDomain("other.test");
    EXPECT_EQ(fields(*rows[0]), fields(expected));
    EXPECT_EQ(fields(*rows[1]), fields(account("1002", "talk2", "keep")));
}

TEST_F(SipDeviceTableTest, UnusableFileFails) {
    // With the program directory pointing at a missing path, writes return -1 and reads return an
    // empty list.
    platform::setProgramDir(dir_.file("missing"));
    SipDeviceTableDao dao;
    SipDeviceTablePo a = account("1001", "talk1", "x");
    EXPECT_EQ(dao.insertRecord(&a), -1);
    EXPECT_EQ(dao.updateRecord(&a), -1);
    EXPECT_TRUE(dao.selectAll().empty());
}

}  // namespace
