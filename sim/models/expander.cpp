/*
 * Models the MCP23008's registers, pins and INT output, and adds the ctl command that sets or
 * prints them. Bus transfers step an address pointer through WriteRegister and ReadRegister, while
 * SetInputs changes the levels from outside. Register writes and SetInputs compare Pins before and
 * after and hand the difference to Evaluate, which latches INTF and INTCAP. UpdateLine derives the
 * INT drive from INTF and IOCON and calls the line callback only when the drive has changed.
 */
#include "expander.h"

namespace sim
{

namespace
{
constexpr const char* RegisterNames[Mcp23008::RegisterCount] = {
    "IODIR", "IPOL", "GPINTEN", "DEFVAL", "INTCON", "IOCON",
    "GPPU",  "INTF", "INTCAP",  "GPIO",   "OLAT",
};
}  // namespace

const char* Mcp23008::RegisterName(uint8_t reg)
{
    return reg < RegisterCount ? RegisterNames[reg] : "";
}

Mcp23008::Mcp23008(InterruptLine line) : line_(std::move(line))
{
    // With INTF and IOCON at 0 the drive comes out High, which differs from the initial None, so
    // the callback already runs inside the constructor.
    UpdateLine();
}

uint8_t Mcp23008::Pins() const
{
    const uint8_t inputs = regs_[IODIR];
    // With IODIR 0xF0, outside levels 0xAA and OLAT 0x05, the upper pins give 0xA0 and the lower
    // 0x05, together 0xA5.
    return static_cast<uint8_t>((outside_ & inputs) | (regs_[OLAT] & ~inputs));
}

uint8_t Mcp23008::Peek(uint8_t reg) const
{
    if (reg >= RegisterCount) return 0;
    if (reg != GPIO) return regs_[reg];
    // IPOL inverts what the inputs read; an output reads its own level.
    const uint8_t inputs = regs_[IODIR];
    return static_cast<uint8_t>(((Pins() ^ regs_[IPOL]) & inputs) | (regs_[OLAT] & ~inputs));
}

uint8_t Mcp23008::ReadRegister(uint8_t reg)
{
    // The value is taken before the clear, because clearing can latch a new INTCAP at once.
    const uint8_t value = Peek(reg);
    if (reg == GPIO || reg == INTCAP) ClearInterrupt();
    return value;
}

void Mcp23008::WriteRegister(uint8_t reg, uint8_t value)
{
    // INTF, INTCAP and addresses past OLAT take nothing.
    if (reg >= RegisterCount || reg == INTF || reg == INTCAP) return;
    const uint8_t before = Pins();
    // Only the local reg changes; pointer_ still stands at GPIO and moves on from there.
    if (reg == GPIO) reg = OLAT;
    regs_[reg] = reg == IOCON ? value & IoconMask : value;
    // ODR and INTPOL change the INT level even when no interrupt is raised, and Evaluate returns
    // early in that case.
    if (reg == IOCON) UpdateLine();
    // This runs even if no pin moved: a new GPINTEN, DEFVAL or INTCON can make a DEFVAL comparison
    // true by itself.
    Evaluate(static_cast<uint8_t>(before ^ Pins()));
}

void Mcp23008::MovePointer()
{
    if ((regs_[IOCON] & SeqopBit) != 0) return;
    // A pointer that a write set past OLAT also goes to IODIR on the next step; until then reads
    // give 0 and writes are dropped.
    pointer_ = pointer_ >= OLAT ? uint8_t{IODIR} : static_cast<uint8_t>(pointer_ + 1);
}

size_t Mcp23008::Write(const uint8_t* data, size_t len)
{
    // An empty write keeps the pointer, and a single byte only sets it, ready for a read.
    if (len == 0) return 0;
    pointer_ = data[0];
    for (size_t i = 1; i < len; i++)
    {
        WriteRegister(pointer_, data[i]);
        MovePointer();
    }
    return len;
}

size_t Mcp23008::Read(uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; i++)
    {
        data[i] = ReadRegister(pointer_);
        MovePointer();
    }
    return len;
}

void Mcp23008::SetInputs(uint8_t levels)
{
    const uint8_t before = Pins();
    outside_ = levels;
    Evaluate(static_cast<uint8_t>(before ^ Pins()));
}

void Mcp23008::Evaluate(uint8_t changed)
{
    const uint8_t enabled = regs_[GPINTEN] & regs_[IODIR];
    // INTCON splits the enabled inputs between the two conditions. With GPINTEN 0x03, INTCON 0x02,
    // DEFVAL 0, all pins inputs, levels 0x03 and changed 0x01, onChange is 0x01 and onDefval 0x02,
    // so INTF becomes 0x03.
    const uint8_t onChange = changed & enabled & ~regs_[INTCON];
    const uint8_t onDefval = (Pins() ^ regs_[DEFVAL]) & enabled & regs_[INTCON];
    // A pending interrupt holds INTF and INTCAP until it is cleared.
    if ((onChange | onDefval) == 0 || regs_[INTF] != 0) return;
    regs_[INTF] = static_cast<uint8_t>(onChange | onDefval);
    // Peek gives the port as a GPIO read would, IPOL included, without clearing the interrupt just
    // raised.
    regs_[INTCAP] = Peek(GPIO);
    UpdateLine();
}

void Mcp23008::ClearInterrupt()
{
    regs_[INTF] = 0;
    // A pin that still differs from DEFVAL interrupts again at once.
    Evaluate(0);
    // The line is brought up to date only after the re-check. If the interrupt came back, the
    // drive is the same as before and the callback sees no release in between.
    UpdateLine();
}

void Mcp23008::UpdateLine()
{
    const bool active = regs_[INTF] != 0;
    const uint8_t iocon = regs_[IOCON];
    ChipDrive drive;
    if ((iocon & OdrBit) != 0)
        drive = active ? ChipDrive::Low : ChipDrive::None;
    else
        drive = active == ((iocon & IntpolBit) != 0) ? ChipDrive::High : ChipDrive::Low;
    if (drive == drive_) return;
    drive_ = drive;
    if (line_) line_(drive);
}

std::string Mcp23008::Describe() const
{
    std::string out;
    for (uint8_t reg = 0; reg < RegisterCount; reg++)
        out += std::string(RegisterName(reg)) + " " + HexByte(Peek(reg)) + "\n";
    return out;
}

void AddExpanderCommands(CtlCommands& ctl, std::function<Mcp23008*(uint8_t address)> find)
{
    // The stored handler keeps this pointer, so ctl must stay in place while its commands can run.
    // The expander is looked up on every run instead.
    CtlCommands* c = &ctl;
    ctl.Add("expander", "ADDR in BITS | ADDR regs",
            "in: set the levels on the pins of the expander at ADDR (hex: 20 or 0x20) to BITS "
            "(hex, bit 0 for pin 0); regs: print its eleven registers, one NAME 0xHH a line",
            2, 3,
            [c, find](const CtlCommands::Args& args)
            {
                const std::string& what = args[1];
                int bits = 0;
                if (what == "in")
                {
                    if (args.size() != 3) return c->UsageError("expander", "give BITS after in");
                    if (!ParseInt(args[2], 16, &bits) || bits < 0 || bits > 0xFF)
                        return c->UsageError("expander", "'" + args[2] + "' is not a byte in hex");
                }
                else if (what != "regs" || args.size() != 2)
                {
                    return c->UsageError("expander", "'" + what + "' is not in BITS or regs");
                }
                uint8_t address = 0;
                if (!ParseHexAddress(args[0], &address))
                {
                    return c->UsageError("expander",
                                         "'" + args[0] + "' is not a 7-bit address in hex");
                }
                Mcp23008* expander = find(address);
                if (expander == nullptr) return CtlFail("no expander at " + HexByte(address));
                if (what == "regs") return CtlResult{CtlOk, expander->Describe()};
                expander->SetInputs(static_cast<uint8_t>(bits));
                return CtlResult{};
            });
}

}  // namespace sim
