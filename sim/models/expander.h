// The MCP23008 8-bit I/O expander of the expander add-on cards, as its datasheet describes it.
//
// A write's first byte sets the address pointer; further bytes go to the registers from there.
// A read gives the registers from the pointer on. With IOCON.SEQOP clear the pointer moves on
// after every byte and wraps from OLAT to IODIR; with SEQOP set it stays where it is.
//
// Interrupts come from input pins enabled in GPINTEN: with the pin's INTCON bit clear a change
// of its level interrupts, with the bit set a level that differs from DEFVAL does, for as long
// as it differs. The first condition captures the port in INTCAP and the pins in INTF; later
// ones wait until a read of GPIO or INTCAP clears the interrupt. The INT output follows IOCON:
// open-drain active-low with ODR, else push-pull with INTPOL's polarity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ctl.h"
#include "i2c_bus.h"
#include "pin.h"

namespace sim
{

// Where the address pins of the cards can put the expander.
inline constexpr uint8_t ExpanderFirstAddress = 0x20;
inline constexpr uint8_t ExpanderLastAddress = 0x23;

class Mcp23008 : public I2cDevice
{
  public:
    enum Register : uint8_t
    {
        IODIR = 0x00,  // 1: input
        IPOL = 0x01,   // 1: GPIO reads the input inverted
        GPINTEN = 0x02,
        DEFVAL = 0x03,
        INTCON = 0x04,  // 1: compare with DEFVAL; 0: with the previous level
        IOCON = 0x05,
        GPPU = 0x06,
        INTF = 0x07,    // read only
        INTCAP = 0x08,  // read only
        GPIO = 0x09,    // a write goes to OLAT
        OLAT = 0x0A,
    };
    static constexpr size_t RegisterCount = 11;
    // The datasheet's name of a register; "" past OLAT.
    static const char* RegisterName(uint8_t reg);

    // IOCON; bits 7, 6 and 0 are not implemented and read 0.
    static constexpr uint8_t SeqopBit = 0x20;  // 1: the address pointer stays
    static constexpr uint8_t DisslwBit = 0x10;
    static constexpr uint8_t HaenBit = 0x08;
    static constexpr uint8_t OdrBit = 0x04;     // 1: INT is open-drain (INTPOL does not count)
    static constexpr uint8_t IntpolBit = 0x02;  // 1: a push-pull INT is active-high
    static constexpr uint8_t IoconMask = 0x3E;

    // What the INT output does to its line.
    using InterruptLine = std::function<void(ChipDrive drive)>;

    // Registers at their power-on values (IODIR 0xFF, the others 0); the pins start high, as the
    // cards' pull-ups hold them. line is told the INT output's drive now and on every change.
    explicit Mcp23008(InterruptLine line = nullptr);

    size_t Write(const uint8_t* data, size_t len) override;
    size_t Read(uint8_t* data, size_t len) override;

    // The levels from outside on the pins, bit 0 for pin 0; a pin the expander drives keeps its
    // own level while it is an output.
    void SetInputs(uint8_t levels);
    // A register as a read would give it, without a read's effects.
    uint8_t Peek(uint8_t reg) const;
    // The level of every pin: driven from outside, or OLAT where IODIR makes it an output.
    uint8_t Pins() const;
    bool InterruptActive() const { return regs_[INTF] != 0; }
    // The eleven registers, one "NAME 0xHH" a line.
    std::string Describe() const;

  private:
    uint8_t ReadRegister(uint8_t reg);
    void WriteRegister(uint8_t reg, uint8_t value);
    void MovePointer();
    // Raises the interrupt for the pins in changed, or for those that differ from DEFVAL.
    void Evaluate(uint8_t changed);
    void ClearInterrupt();
    void UpdateLine();

    // Every register but GPIO, which reads the pins; indexed by Register. IODIR powers up 0xFF.
    uint8_t regs_[RegisterCount] = {0xFF};
    uint8_t outside_ = 0xFF;
    uint8_t pointer_ = 0;
    InterruptLine line_;
    ChipDrive drive_ = ChipDrive::None;
};

// The ctl command of the expanders: expander ADDR in BITS | expander ADDR regs. find gives the
// expander at a 7-bit address, or null.
void AddExpanderCommands(CtlCommands& ctl, std::function<Mcp23008*(uint8_t address)> find);

}  // namespace sim
