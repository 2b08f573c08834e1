/*
 * Plays the Modbus add-on board: a libmodbus mapping holds its coils and holding registers, which
 * the master reaches through request frames and a test through ctl commands. Answer logs a frame
 * and lets the server build the correct reply, without looking at the fault that is set. Spoil is
 * a separate step that alters the bytes of a finished reply. The commands ask for the board on
 * each run and fail when there is none.
 */
#include "modbus_board.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>

#include "le_log.h"

namespace sim
{

namespace
{
// Coils 0 to 7; holding registers 0 to 56 (thresholds 12 to 27, inputs 47, analog 49 to 56).
constexpr int COILS = 8;
constexpr int REGISTERS = 57;
constexpr int REG_DIGITAL_INPUTS = 47;
constexpr int REG_ANALOG_BASE = 48;
constexpr unsigned BAUDS[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};

constexpr uint8_t EXCEPTION_BIT = 0x80;
constexpr char SERVER_DEVICE_FAILURE = 0x04;
}  // namespace

// Only coils and holding registers get any room. The board's digital and analog inputs are kept in
// holding registers, so the other two tables stay empty.
ModbusBoard::ModbusBoard() : server_(COILS, 0, REGISTERS, 0) {}

ModbusBoard::~ModbusBoard() = default;

bool ModbusBoard::IsBaud(unsigned baud)
{
    for (unsigned b : BAUDS)
    {
        if (b == baud) return true;
    }
    return false;
}

void ModbusBoard::Missed(std::string_view frame)
{
    line_.push_back(ModbusHexOf(frame) + " missed");
}

std::string ModbusBoard::Answer(std::string_view frame)
{
    // On a shared line the board ignores what is for other slaves; libmodbus never sees it.
    std::string line = ModbusHexOf(frame);
    line_.push_back(line + " heard");
    heard_.push_back(std::move(line));
    // Address, function code and a two-byte CRC make four bytes, the least a frame can have. Both
    // logs are written before this, so short and foreign frames are listed too.
    if (frame.size() < 4) return "";
    auto address = static_cast<uint8_t>(frame[0]);
    if (address != address_ && address != MODBUS_BROADCAST_ADDRESS) return "";
    return server_.Reply(address_, frame);
}

std::string ModbusBoard::Spoil(Fault fault, std::string answer)
{
    // An empty answer stays empty, so no fault makes the board speak where it would have kept
    // quiet.
    if (answer.size() < 4) return answer;
    switch (fault)
    {
        case Fault::Crc:
            // Flipping every bit of the last CRC byte makes sure that it differs from the right
            // one.
            answer.back() = static_cast<char>(answer.back() ^ 0xFF);
            break;
        case Fault::Function:
            // The old CRC goes first, since the new one must cover the raised function code: 01 03
            // ... becomes 01 04 ... with a CRC that fits, so a master cannot reject it on the CRC.
            answer.resize(answer.size() - 2);
            answer[1] = static_cast<char>(answer[1] + 1);
            AppendModbusCrc(&answer);
            break;
        case Fault::Exception:
            // The list is built from the old bytes before the assignment replaces them. A reply of
            // slave 1 to function 3 becomes 01 83 04 and its CRC, five bytes.
            answer = {answer[0], static_cast<char>(answer[1] | EXCEPTION_BIT),
                      SERVER_DEVICE_FAILURE};
            AppendModbusCrc(&answer);
            break;
        case Fault::None:
        case Fault::Silent:
        case Fault::Split:
        case Fault::Late:
            break;
    }
    return answer;
}

void ModbusBoard::SetDigitalInputs(uint8_t bits)
{
    server_.Map()->tab_registers[REG_DIGITAL_INPUTS] = bits;
}

// n is not checked here: the caller keeps it to 1 to 8, so that 48 + 8 = 56, the last register, is
// the highest one written.
void ModbusBoard::SetAnalog(int n, uint16_t value)
{
    server_.Map()->tab_registers[REG_ANALOG_BASE + n] = value;
}

uint8_t ModbusBoard::Coils() const
{
    uint8_t bits = 0;
    // libmodbus keeps one byte per coil; they are packed here with coil i at bit i. Coils 0 and 3
    // on give 1 | 8 = 0x09.
    for (int i = 0; i < COILS; i++)
        bits = static_cast<uint8_t>(bits | (server_.Map()->tab_bits[i] ? 1 << i : 0));
    return bits;
}

bool ModbusBoard::Register(int n, uint16_t* value) const
{
    if (n < 0 || n >= REGISTERS) return false;
    *value = server_.Map()->tab_registers[n];
    return true;
}

namespace
{
// The position of a name is the value of its Fault, as Run casts the index: crc at 2 is
// Fault::Crc. A change in the enum's order needs the same change here.
const char* const FAULT_NAMES[] = {"none", "silent",   "crc",      "split",
                                   "late", "function", "exception"};

CtlResult Run(ModbusBoard& board, const CtlCommands::Args& args, const CtlCommands& ctl)
{
    const std::string& what = args[0];
    auto usage = [&](const std::string& problem) { return ctl.UsageError("board8i8o", problem); };
    // n counts the arguments after the subcommand. A known subcommand with the wrong number of
    // them matches no branch and ends in the general usage error at the bottom.
    auto want = [&](size_t n) { return args.size() == n + 1; };
    int a = 0, b = 0;
    if (what == "di" && want(1))
    {
        if (!ParseInt(args[1], 16, &a) || a < 0 || a > 0xFF) return usage("BITS: hex 0 to ff");
        board.SetDigitalInputs(static_cast<uint8_t>(a));
        return {};
    }
    if (what == "ai" && want(2))
    {
        if (!ParseInt(args[1], 10, &a) || a < 1 || a > 8) return usage("N: 1 to 8");
        if (!ParseInt(args[2], 10, &b) || b < 0 || b > 0xFFFF) return usage("VALUE: 0 to 65535");
        board.SetAnalog(a, static_cast<uint16_t>(b));
        return {};
    }
    if (what == "coils" && want(0))
    {
        char out[8];
        snprintf(out, sizeof out, "%02x\n", board.Coils());
        return {CtlOk, out};
    }
    if (what == "reg" && want(1))
    {
        uint16_t value = 0;
        if (!ParseInt(args[1], 10, &a)) return usage("N: a register number");
        if (!board.Register(a, &value)) return CtlFail("no holding register " + args[1]);
        return {CtlOk, std::to_string(value) + "\n"};
    }
    if (what == "address" && want(1))
    {
        if (!ParseInt(args[1], 10, &a) || a < 1 || a > 247) return usage("N: 1 to 247");
        board.SetAddress(static_cast<uint8_t>(a));
        return {};
    }
    if (what == "baud" && want(1))
    {
        // The cast turns a negative number into a huge unsigned one, which is not in the list, so
        // it is refused as well.
        if (!ParseInt(args[1], 10, &a) || !ModbusBoard::IsBaud(static_cast<unsigned>(a)))
            return usage("N: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400 or 460800");
        board.SetBaud(static_cast<unsigned>(a));
        return {};
    }
    if (what == "fault" && want(1))
    {
        for (size_t i = 0; i < std::size(FAULT_NAMES); i++)
        {
            if (args[1] != FAULT_NAMES[i]) continue;
            board.SetFault(static_cast<ModbusBoard::Fault>(i));
            return {};
        }
        return usage("KIND: none, silent, crc, split, late, function or exception");
    }
    return usage("");
}
}  // namespace

void AddModbusBoardCommands(CtlCommands& ctl, std::function<ModbusBoard*()> board)
{
    // Both commands are refused without the board.
    auto withBoard = [board](const std::function<CtlResult(ModbusBoard&)>& run)
    {
        ModbusBoard* b = board();
        if (b == nullptr) return CtlFail("no Modbus board (start with --addon board8i8o)");
        return run(*b);
    };
    ctl.Add("board8i8o",
            "di BITS | ai N VALUE | coils | reg N | address N | baud N | fault "
            "none|silent|crc|split|late|function|exception",
            "the Modbus board: set its digital inputs (hex, bit 0 for input 1) or the register "
            "of analog input N; print its coils (one hex byte, bit 0 for coil 0) or holding "
            "register N; set its slave address, its baud rate, or how it fails to answer",
            1, 3,
            [&ctl, withBoard](const CtlCommands::Args& args)
            { return withBoard([&](ModbusBoard& b) { return Run(b, args, ctl); }); });
    // Both listings print their lines, and with --clear forget them.
    auto listing = [&ctl, withBoard](const char* name, const char* usage, const char* help,
                                     const std::vector<std::string>& (ModbusBoard::*lines)() const,
                                     void (ModbusBoard::*clear)())
    {
        ctl.Add(name, usage, help, 0, 1,
                [&ctl, withBoard, name, lines, clear](const CtlCommands::Args& args)
                {
                    if (!args.empty() && args[0] != "--clear") return ctl.UsageError(name);
                    return withBoard(
                        [&](ModbusBoard& b)
                        {
                            // The text is made before the clear, because lines returns a reference
                            // to the very vector that clear empties.
                            CtlResult out{CtlOk, CtlLines((b.*lines)())};
                            if (!args.empty()) (b.*clear)();
                            return out;
                        });
                });
    };
    listing("board8i8o-heard", "[--clear]",
            "every frame the Modbus board heard whole, oldest first, one lowercase hex line each, "
            "answered or not; --clear prints them and then forgets them",
            &ModbusBoard::Heard, &ModbusBoard::ClearHeard);
    listing("board8i8o-line", "[--clear]",
            "every frame the line carried to the Modbus board, oldest first: lowercase hex, then "
            "heard, or missed when it went at another speed than the board's; --clear prints "
            "them and then forgets them",
            &ModbusBoard::Line, &ModbusBoard::ClearLine);
}

}  // namespace sim
