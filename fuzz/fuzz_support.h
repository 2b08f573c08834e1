// What the fuzz targets share: splitting an input into the chunks a reader is fed, and a check
// that ends the run with a message when an invariant does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Aborts (libFuzzer then saves the input) when cond is false.
#define FUZZ_CHECK(cond)                                                                 \
    do                                                                                   \
    {                                                                                    \
        if (!(cond))                                                                     \
        {                                                                                \
            fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                     \
        }                                                                                \
    } while (0)

// Reads an input as: one byte n (taken mod 16), n chunk sizes of one byte each, then the
// stream. The stream is handed out in chunks of those sizes in turn (a size of 0 stands for
// 256); without sizes, in one chunk.
class Chunks
{
  public:
    Chunks(const uint8_t* data, size_t size)
    {
        size_t n = size > 0 ? data[0] % 16 : 0;
        if (size < 1 + n) n = size > 0 ? size - 1 : 0;
        sizes_ = size > 0 ? data + 1 : data;
        count_ = n;
        stream_ = size > 0 ? data + 1 + n : data;
        length_ = size > 0 ? size - 1 - n : 0;
    }

    const uint8_t* Stream() const { return stream_; }
    size_t StreamLength() const { return length_; }

    // The next chunk; false once the stream is used up.
    bool Next(const uint8_t** chunk, size_t* length)
    {
        if (at_ >= length_) return false;
        size_t want = length_ - at_;
        if (count_ > 0)
        {
            size_t s = sizes_[turn_++ % count_];
            want = s == 0 ? 256 : s;
        }
        if (want > length_ - at_) want = length_ - at_;
        *chunk = stream_ + at_;
        *length = want;
        at_ += want;
        return true;
    }

  private:
    const uint8_t* sizes_;
    size_t count_;
    const uint8_t* stream_;
    size_t length_;
    size_t at_ = 0;
    size_t turn_ = 0;
};
