/*
 * Models a 4096-byte EEPROM with a two-byte address pointer and writes a card's identification
 * texts into it. Bus writes and reads share pointer_, while Store goes straight to the array and
 * leaves the pointer alone. FindCard returns a pointer into the static card table, so the caller
 * does not own it.
 */
#include "id_memory.h"

#include <algorithm>

#include "adc_converter.h"

namespace sim
{

Eeprom::Eeprom()
{
    mem_.fill(0xFF);
}

size_t Eeprom::Write(const uint8_t* data, size_t len)
{
    // A single byte is half an address: the chip takes it and waits for the rest.
    if (len < 2) return len;
    // Address bytes 1F FE give 8190, which wraps to 4094; three data bytes after them land at
    // 4094, 4095 and 0.
    pointer_ = static_cast<uint16_t>(((data[0] << 8) | data[1]) % Size);
    for (size_t i = 2; i < len; i++)
    {
        mem_[pointer_] = data[i];
        pointer_ = static_cast<uint16_t>((pointer_ + 1) % Size);
    }
    return len;
}

size_t Eeprom::Read(uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; i++)
    {
        data[i] = mem_[pointer_];
        pointer_ = static_cast<uint16_t>((pointer_ + 1) % Size);
    }
    return len;
}

void Eeprom::Store(uint16_t memAddress, const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; i++)
        mem_[(memAddress + i) % Size] = data[i];
}

namespace
{
void WriteField(Eeprom& memory, uint16_t at, const std::string& text)
{
    // The zeroed buffer supplies the padding, and storing the full field wipes the rest of a
    // longer text written before.
    uint8_t field[FieldSize] = {};
    std::copy_n(text.begin(), std::min(text.size(), FieldSize), field);
    memory.Store(at, field, FieldSize);
}

constexpr const char* Maker = "QUENMIRA made in Poland";

const Card Cards[] = {
    {"enocean", true, {Maker, "EnOcean"}},
    {"converter", true, {Maker, "Analog Input Module 4i"}, ConverterFirstAddress},
    {"terminal", true, {Maker, "TerminalCard+"}},
    {"none", false, {}},
};
}  // namespace

void WriteCard(Eeprom& memory, const CardText& card)
{
    WriteField(memory, MakerField, card.maker);
    WriteField(memory, ModelField, card.model);
}

const Card* FindCard(std::string_view name)
{
    for (const auto& c : Cards)
    {
        if (name == c.name) return &c;
    }
    return nullptr;
}

std::vector<std::string> CardNames()
{
    std::vector<std::string> names;
    for (const auto& c : Cards)
        names.emplace_back(c.name);
    return names;
}

}  // namespace sim
