// Packing of IPC message parameters: fixed-width little-endian integers, IEEE doubles, one-byte
// Booleans, and length-prefixed texts and byte arrays (docs/ipc.md has the rules).
// A reader or writer that fails once stays failed, so a sequence of calls is checked once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class le_pack_Writer
{
  public:
    // A message may grow to maxSize bytes; beyond that the writer fails.
    explicit le_pack_Writer(size_t maxSize) : maxSize_(maxSize) {}

    void U8(uint8_t v) { Raw(&v, 1); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U64(uint64_t v);
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void I64(int64_t v) { U64(static_cast<uint64_t>(v)); }
    void Double(double v);
    void Bool(bool v) { U8(v ? 1 : 0); }
    // A text of at most maxLen bytes; a longer one fails the writer.
    void String(std::string_view s, size_t maxLen);
    // An array of at most maxCount bytes; a longer one fails the writer.
    void Bytes(const uint8_t* data, size_t count, size_t maxCount);

    bool Ok() const { return ok_; }
    const std::vector<uint8_t>& Data() const { return buf_; }
    std::vector<uint8_t>& Data() { return buf_; }
    void Clear()
    {
        buf_.clear();
        ok_ = true;
    }

  private:
    void Raw(const void* p, size_t n);

    std::vector<uint8_t> buf_;
    size_t maxSize_;
    bool ok_ = true;
};

class le_pack_Reader
{
  public:
    le_pack_Reader() = default;
    le_pack_Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool U8(uint8_t& v) { return Raw(&v, 1); }
    bool U16(uint16_t& v);
    bool U32(uint32_t& v);
    bool U64(uint64_t& v);
    bool I32(int32_t& v);
    bool I64(int64_t& v);
    bool Double(double& v);
    // Only 0 and 1 are Booleans.
    bool Bool(bool& v);
    // Fails on a text longer than maxLen or one holding a NUL byte.
    bool String(std::string& s, size_t maxLen);
    bool Bytes(std::vector<uint8_t>& out, size_t maxCount);

    bool Ok() const { return ok_; }
    bool AtEnd() const { return p_ == end_; }
    size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  private:
    bool Raw(void* out, size_t n);
    bool Fail()
    {
        ok_ = false;
        return false;
    }

    const uint8_t* p_ = nullptr;
    const uint8_t* end_ = nullptr;
    bool ok_ = true;
};
