/*
 * Turns values into bytes for IPC messages and back. Numbers go out as their bytes in memory,
 * strings and byte arrays as a 32-bit length followed by the contents. No types are written, so
 * the reader must ask for the same fields in the same order. Once ok_ is false, neither side moves
 * any more data.
 */
#include "le_pack.h"

#include <cstring>

// The wire is little-endian; so are the machines this runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "IPC packing assumes little-endian");

void le_pack_Writer::Raw(const void* p, size_t n)
{
    if (!ok_) return;
    if (buf_.size() + n > maxSize_)
    {
        ok_ = false;
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), bytes, bytes + n);
}

void le_pack_Writer::U16(uint16_t v)
{
    Raw(&v, sizeof v);
}

void le_pack_Writer::U32(uint32_t v)
{
    Raw(&v, sizeof v);
}

void le_pack_Writer::U64(uint64_t v)
{
    Raw(&v, sizeof v);
}

void le_pack_Writer::Double(double v)
{
    Raw(&v, sizeof v);
}

// The limit is checked before the length goes out. "abc" takes 7 bytes: 3, 0, 0, 0 and the three
// letters.
void le_pack_Writer::String(std::string_view s, size_t maxLen)
{
    if (s.size() > maxLen || s.size() > UINT32_MAX)
    {
        ok_ = false;
        return;
    }
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size());
}

void le_pack_Writer::Bytes(const uint8_t* data, size_t count, size_t maxCount)
{
    if (count > maxCount || count > UINT32_MAX)
    {
        ok_ = false;
        return;
    }
    U32(static_cast<uint32_t>(count));
    // An empty array is its zero length alone; data may then be null.
    if (count > 0) Raw(data, count);
}

bool le_pack_Reader::Raw(void* out, size_t n)
{
    if (!ok_ || Remaining() < n) return Fail();
    // Copied rather than cast, since p_ need not be aligned for the type being read.
    memcpy(out, p_, n);
    p_ += n;
    return true;
}

bool le_pack_Reader::U16(uint16_t& v)
{
    return Raw(&v, sizeof v);
}

bool le_pack_Reader::U32(uint32_t& v)
{
    return Raw(&v, sizeof v);
}

bool le_pack_Reader::U64(uint64_t& v)
{
    return Raw(&v, sizeof v);
}

bool le_pack_Reader::I32(int32_t& v)
{
    return Raw(&v, sizeof v);
}

bool le_pack_Reader::I64(int64_t& v)
{
    return Raw(&v, sizeof v);
}

bool le_pack_Reader::Double(double& v)
{
    return Raw(&v, sizeof v);
}

bool le_pack_Reader::Bool(bool& v)
{
    uint8_t b;
    if (!Raw(&b, 1)) return false;
    // Only 0 and 1 are accepted; otherwise v stays as it was.
    if (b > 1) return Fail();
    v = b == 1;
    return true;
}

bool le_pack_Reader::String(std::string& s, size_t maxLen)
{
    uint32_t len;
    if (!U32(len)) return false;
    // Checked before s is assigned, so that a wrong length neither allocates much nor reads past
    // the end.
    if (len > maxLen || len > Remaining()) return Fail();
    if (memchr(p_, 0, len) != nullptr) return Fail();
    s.assign(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
}

bool le_pack_Reader::Bytes(std::vector<uint8_t>& out, size_t maxCount)
{
    uint32_t count;
    if (!U32(count)) return false;
    if (count > maxCount || count > Remaining()) return Fail();
    out.assign(p_, p_ + count);
    p_ += count;
    return true;
}
