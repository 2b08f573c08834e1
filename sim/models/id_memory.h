// The card's identification memory, a 24xx-style EEPROM, and the cards the simulator knows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i2c_bus.h"

namespace sim
{

inline constexpr uint8_t IdMemoryAddress = 0x52;
inline constexpr uint8_t BusCheckAddress = 0x53;

// 16-bit memory addresses, most significant byte first. A 2-byte write only sets the address
// pointer; a longer one stores the rest from there. Reads run from the pointer. The pointer
// advances with every byte and rolls over at the end, as on the chip.
class Eeprom : public I2cDevice
{
  public:
    static constexpr size_t Size = 4096;
    // Blank: every byte 0xFF.
    Eeprom();

    size_t Write(const uint8_t* data, size_t len) override;
    size_t Read(uint8_t* data, size_t len) override;

    // Content set directly, as a programmer would before the card ships.
    void Store(uint16_t memAddress, const uint8_t* data, size_t len);
    const std::array<uint8_t, Size>& Content() const { return mem_; }
    uint16_t Pointer() const { return pointer_; }

  private:
    std::array<uint8_t, Size> mem_;
    uint16_t pointer_ = 0;
};

// The identification fields: a text shorter than the field is padded with 0x00; a longer one
// keeps its first FieldSize bytes, with no NUL.
inline constexpr uint16_t MakerField = 4;
inline constexpr uint16_t ModelField = 36;
inline constexpr size_t FieldSize = 32;

struct CardText
{
    std::string maker;
    std::string model;
};

void WriteCard(Eeprom& memory, const CardText& card);

struct Card
{
    const char* name;
    bool hasIdMemory;
    CardText text;
    // Where the card's four-channel converter sits unless strapped otherwise; 0: it has none.
    uint8_t converterAddress = 0;
};

// The known cards by their --card name; null for an unknown name.
const Card* FindCard(std::string_view name);
std::vector<std::string> CardNames();

}  // namespace sim
