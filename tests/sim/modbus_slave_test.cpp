// The generic Modbus slave of the simulated line, in process: what libmodbus answers from the
// tables ctl sets, the requests it heard, and its faults. Frames and CRCs worked out by hand.
#include <gtest/gtest.h>

#include "ctl.h"
#include "hex_bytes.h"
#include "modbus_slave.h"

namespace
{
using hex_bytes::Bytes;
using hex_bytes::H;
using sim::ModbusSlave;

std::string S(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

TEST(ModbusSlave, AnswersFromItsTablesAndLogsWhatItHeard)
{
    ModbusSlave slave(7);
    ASSERT_TRUE(slave.Set(ModbusSlave::Table::Holding, 0, {0x0001, 0xFFFE}));
    ASSERT_TRUE(slave.Set(ModbusSlave::Table::Coil, 10, {1, 0, 1}));
    EXPECT_EQ(slave.Answer(S(H("070300000002c46d"))), S(H("0703040001fffe0d83")));
    // Coils are packed low bit first: 1, 0, 1 from address 10 give binary 101, the byte 05.
    EXPECT_EQ(slave.Answer(S(H("0701000a00035c6f"))), S(H("070101059103")));
    // Writes reach the tables.
    EXPECT_EQ(slave.Answer(S(H("0705000aff00ac5e"))), S(H("0705000aff00ac5e")));
    uint16_t v = 0;
    ASSERT_TRUE(slave.Get(ModbusSlave::Table::Coil, 10, &v));
    EXPECT_EQ(v, 1);
    // Past its tables: exception 02, as a device answers.
    EXPECT_EQ(slave.Answer(S(H("0703271000018f1d"))), S(H("07830220f0")));
    // Another slave's request is not heard.
    EXPECT_EQ(slave.Answer(S(H("0803000000020000"))), "");
    // The log holds requests as lower-case hex with their CRC, in order of arrival; the one
    // refused with exception 02 is in it too.
    EXPECT_EQ(slave.Heard(), (std::vector<std::string>{"070300000002c46d", "0701000a00035c6f",
                                                       "0705000aff00ac5e", "0703271000018f1d"}));
    // Two values from 9999 would reach address 10000, so the call is refused.
    EXPECT_FALSE(slave.Set(ModbusSlave::Table::Input, 9999, {1, 2}));
}

TEST(ModbusSlave, Faults)
{
    ModbusSlave slave(7);
    slave.SetFault(ModbusSlave::Fault::Silent);
    // Silent drops only the answer: the request is still logged.
    EXPECT_EQ(slave.Answer(S(H("070300000002c46d"))), "");
    EXPECT_EQ(slave.Heard().size(), 1u);
    slave.SetFault(ModbusSlave::Fault::Exception, 2);
    // An exception answer is the function with its high bit set, 03 as 83, then the code given to
    // SetFault.
    EXPECT_EQ(slave.Answer(S(H("070300000002c46d"))), S(H("07830220f0")));
    slave.SetFault(ModbusSlave::Fault::None);
    // Nine bytes: address, function, byte count, four for two registers, two for the CRC.
    EXPECT_EQ(slave.Answer(S(H("070300000002c46d"))).size(), 9u);
}

TEST(ModbusSlave, CtlCommands)
{
    ModbusSlave slave(7);
    sim::CtlCommands ctl;
    sim::AddModbusSlaveCommands(ctl, [&](int a) { return a == 7 ? &slave : nullptr; });
    // Values go to consecutive addresses from 3, so 65535 lands in 4, where the next line reads
    // it.
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "holding", "3", "10", "65535"}).code, sim::CtlOk);
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "get", "holding", "4"}).output, "65535\n");
    // CtlUsage answers words that cannot be right, such as a coil of 2; CtlFailed answers
    // well-formed ones that meet no slave or run past a table.
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "coil", "0", "2"}).code, sim::CtlUsage);
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "holding", "3", "65536"}).code, sim::CtlUsage);
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "input", "9999", "1", "2"}).code, sim::CtlFailed);
    EXPECT_EQ(ctl.Run({"modbus-slave", "8", "heard"}).code, sim::CtlFailed);
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "fault", "exception"}).code, sim::CtlUsage);
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "fault", "exception", "4"}).code, sim::CtlOk);
    slave.Answer(S(H("070300000002c46d")));
    // The output is taken before the log is emptied, and the request is in it although the
    // exception fault is still set.
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "heard", "--clear"}).output, "070300000002c46d\n");
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "heard"}).output, "");
    EXPECT_EQ(ctl.Run({"modbus-slave", "7", "baud", "19200"}).code, sim::CtlOk);
    EXPECT_EQ(slave.Baud(), 19200u);
}

}  // namespace
