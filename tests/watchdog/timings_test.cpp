/*
 * Checks that timingsFromEnvironment takes each watchdog timing from its environment variable: a
 * check period is accepted only as a whole number from 1 to 3600000, anything else gives the 15000
 * ms default.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "watchdog.h"

namespace {

TEST(WatchdogTimings, EnvironmentReplacesOnlyValidValues) {
    struct Case {
        const char* value;
        long long checkMs;
    };
    // Zero, negative, suffixed, empty, one past 3600000 and overflowing values all expect the
    // default.
    const Case cases[] = {{"250", 250},       {"1", 1},      {"3600000", 3600000},
                          {"0", 15000},       {"-5", 15000}, {"12ms", 15000},
                          {"3600001", 15000}, {"", 15000},   {"99999999999999999999", 15000}};
    for (const Case& c : cases) {
        setenv("ZVMG_WATCHDOG_CHECK_MS", c.value, 1);
        EXPECT_EQ(zvmg::watchdog::timingsFromEnvironment().checkPeriod.count(), c.checkMs) << c.value;
    }
    unsetenv("ZVMG_WATCHDOG_CHECK_MS");
    setenv("ZVMG_WATCHDOG_UPLOAD_DELAY_MS", "40", 1);
    setenv("ZVMG_WATCHDOG_STOP_WAIT_MS", "70", 1);
    setenv("ZVMG_WATCHDOG_UNIT_WAIT_MS", "90", 1);
    zvmg::watchdog::Timings t = zvmg::watchdog::timingsFromEnvironment();
    // With the check variable unset, the period falls back while the other three keep their
    // values.
    EXPECT_EQ(t.checkPeriod.count(), 15000);
    EXPECT_EQ(t.uploadDelay.count(), 40);
    EXPECT_EQ(t.gatewayStopWait.count(), 70);
    EXPECT_EQ(t.unitStartWait.count(), 90);
    for (const char* v :
         {"ZVMG_WATCHDOG_UPLOAD_DELAY_MS", "ZVMG_WATCHDOG_STOP_WAIT_MS", "ZVMG_WATCHDOG_UNIT_WAIT_MS"})
        unsetenv(v);
    // Once unset, the unit wait returns to 5000 ms.
    EXPECT_EQ(zvmg::watchdog::timingsFromEnvironment().unitStartWait.count(), 5000);
}

}  // namespace
