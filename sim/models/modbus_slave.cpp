/*
 * Plays a generic Modbus slave with four tables of equal size: coils, discrete inputs, holding
 * registers and input registers. Answer logs a request, lets the server reply from the tables and
 * then applies the fault. Set and Get reach the same tables for the modbus-slave command, so a
 * test can prepare what a request reads and check what one wrote. The command finds its slave by
 * the address in the first argument and leaves the rest to Run.
 */
#include "modbus_slave.h"

#include <modbus/modbus.h>

#include "modbus_board.h"

namespace sim
{

namespace
{
constexpr uint8_t EXCEPTION_BIT = 0x80;
}  // namespace

ModbusSlave::ModbusSlave(uint8_t address)
    : server_(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE), address_(address)
{
}

std::string ModbusSlave::Answer(std::string_view frame)
{
    // Unlike ModbusBoard, which logs every frame it hears, this slave drops a frame for another
    // address before the log.
    if (frame.size() < 4 || static_cast<uint8_t>(frame[0]) != address_) return "";
    heard_.push_back(ModbusHexOf(frame));
    // Comes after the log, so a silent slave still shows which requests reached it.
    if (fault_ == Fault::Silent) return "";
    std::string answer = server_.Reply(address_, frame);
    if (fault_ == Fault::Exception && answer.size() >= 4)
    {
        // The function code is taken from the request: function 3 with code 2 gives the address,
        // 83, 02 and a new CRC. Where the server had no reply, none is made up.
        answer = {answer[0], static_cast<char>(frame[1] | EXCEPTION_BIT),
                  static_cast<char>(exceptionCode_)};
        AppendModbusCrc(&answer);
    }
    return answer;
}

bool ModbusSlave::Set(Table table, int first, const std::vector<uint16_t>& values)
{
    // The test comes before the loop and counts all the values, so a refused call leaves the
    // tables as they were.
    if (first < 0 || first + static_cast<int>(values.size()) > TABLE_SIZE) return false;
    modbus_mapping_t* m = server_.Map();
    for (size_t i = 0; i < values.size(); i++)
    {
        const size_t at = static_cast<size_t>(first) + i;
        switch (table)
        {
            case Table::Holding:
                m->tab_registers[at] = values[i];
                break;
            case Table::Input:
                m->tab_input_registers[at] = values[i];
                break;
            case Table::Coil:
                // Bits are stored as 0 or 1, whatever non-zero value was given.
                m->tab_bits[at] = values[i] != 0;
                break;
            case Table::Discrete:
                m->tab_input_bits[at] = values[i] != 0;
                break;
        }
    }
    return true;
}

bool ModbusSlave::Get(Table table, int n, uint16_t* value) const
{
    // On false *value is not written.
    if (n < 0 || n >= TABLE_SIZE) return false;
    const modbus_mapping_t* m = server_.Map();
    const auto at = static_cast<size_t>(n);
    switch (table)
    {
        case Table::Holding:
            *value = m->tab_registers[at];
            break;
        case Table::Input:
            *value = m->tab_input_registers[at];
            break;
        case Table::Coil:
            *value = m->tab_bits[at];
            break;
        case Table::Discrete:
            *value = m->tab_input_bits[at];
            break;
    }
    return true;
}

namespace
{
struct TableName
{
    const char* name;
    ModbusSlave::Table table;
};
constexpr TableName TABLES[] = {{"holding", ModbusSlave::Table::Holding},
                                {"input", ModbusSlave::Table::Input},
                                {"coil", ModbusSlave::Table::Coil},
                                {"discrete", ModbusSlave::Table::Discrete}};

const TableName* FindTable(const std::string& name)
{
    for (const TableName& t : TABLES)
    {
        if (name == t.name) return &t;
    }
    // Null lets Run go on to its other subcommands, which stand in the same place as a table name.
    return nullptr;
}

CtlResult Run(ModbusSlave& slave, const CtlCommands::Args& args, const CtlCommands& ctl)
{
    auto usage = [&](const std::string& problem)
    { return ctl.UsageError("modbus-slave", problem); };
    const std::string& what = args[1];
    // The arguments after ADDR and the subcommand. The subtraction is unsigned, so Run needs at
    // least those two.
    const size_t rest = args.size() - 2;
    int n = 0, v = 0;
    if (const TableName* t = FindTable(what); t != nullptr && rest >= 2)
    {
        const bool bits =
            t->table == ModbusSlave::Table::Coil || t->table == ModbusSlave::Table::Discrete;
        if (!ParseInt(args[2], 10, &n)) return usage("N: a number from 0 on");
        std::vector<uint16_t> values;
        // Every value is parsed before Set is called, so one bad value stores nothing. With "1
        // holding 10 5 6" the values start at index 3 and go to registers 10 and 11.
        for (size_t i = 3; i < args.size(); i++)
        {
            if (!ParseInt(args[i], 10, &v) || v < 0 || v > (bits ? 1 : 0xFFFF))
                return usage(bits ? "VALUE: 0 or 1" : "VALUE: 0 to 65535");
            values.push_back(static_cast<uint16_t>(v));
        }
        if (!slave.Set(t->table, n, values))
            return CtlFail("past the slave's " + what + " table (0 to 9999)");
        return {};
    }
    if (what == "get" && rest == 2)
    {
        const TableName* t = FindTable(args[2]);
        uint16_t value = 0;
        if (t == nullptr) return usage("get holding|input|coil|discrete N");
        // Text that is not a number and a number outside the table end in the same failure, not in
        // a usage error.
        if (!ParseInt(args[3], 10, &n) || !slave.Get(t->table, n, &value))
            return CtlFail("no " + args[2] + " " + args[3] + " (0 to 9999)");
        return {CtlOk, std::to_string(value) + "\n"};
    }
    if (what == "heard" && rest <= 1)
    {
        if (rest == 1 && args[2] != "--clear") return usage("heard [--clear]");
        CtlResult out{CtlOk, CtlLines(slave.Heard())};
        if (rest == 1) slave.ClearHeard();
        return out;
    }
    if (what == "baud" && rest == 1)
    {
        if (!ParseInt(args[2], 10, &n) || !ModbusBoard::IsBaud(static_cast<unsigned>(n)))
            return usage("N: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 or 460800");
        slave.SetBaud(static_cast<unsigned>(n));
        return {};
    }
    if (what == "fault" && rest >= 1)
    {
        // Each kind takes an exact number of arguments: "silent 3" is refused. rest == 2 is tested
        // before args[3] is read, as that argument may not be there.
        if (args[2] == "none" && rest == 1)
            slave.SetFault(ModbusSlave::Fault::None);
        else if (args[2] == "silent" && rest == 1)
            slave.SetFault(ModbusSlave::Fault::Silent);
        else if (args[2] == "exception" && rest == 2 && ParseInt(args[3], 10, &n) && n >= 1 &&
                 n <= 255)
            slave.SetFault(ModbusSlave::Fault::Exception, static_cast<uint8_t>(n));
        else
            return usage("fault none|silent|exception CODE (1 to 255)");
        return {};
    }
    return usage("");
}
}  // namespace

void AddModbusSlaveCommands(CtlCommands& ctl, std::function<ModbusSlave*(int)> find)
{
    // The limits at the end ask for at least ADDR and a subcommand, which Run relies on, and allow
    // at most those two, N and 125 values, 128 in all.
    ctl.Add("modbus-slave",
            "ADDR holding|input|coil|discrete N VALUE... | ADDR get holding|input|coil|discrete N "
            "| ADDR heard [--clear] | ADDR baud N | ADDR fault none|silent|exception CODE",
            "a generic Modbus slave (--modbus-slave ADDR): set its registers or bits from N on "
            "(16-bit words, or 0/1), print one, print the requests it heard (one hex frame a "
            "line; --clear then forgets them), set its baud rate, or how it fails to answer",
            2, 2 + 1 + 125,
            [&ctl, find](const CtlCommands::Args& args)
            {
                int address = 0;
                if (!ParseInt(args[0], 10, &address))
                    return ctl.UsageError("modbus-slave", "ADDR: a slave address");
                ModbusSlave* slave = find(address);
                if (slave == nullptr)
                    return CtlFail("no Modbus slave at " + args[0] +
                                   " (start with --modbus-slave " + args[0] + ")");
                return Run(*slave, args, ctl);
            });
}

}  // namespace sim
