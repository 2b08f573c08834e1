// A raw connection to a service (le_EnOcean unless another is named), for sending what a
// well-behaved client never would and for reading replies byte for byte.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "le_EnOcean_wire.h"
#include "le_pack.h"
#include "le_root.h"
#include "test_support.h"

class RawClient
{
  public:
    // inProcess: the service runs on this process's loop, which must turn while waiting.
    explicit RawClient(bool inProcess, const std::string& instanceName = "le_EnOcean",
                       const le_msg_Protocol& protocol = le_EnOcean_wire::Protocol)
        : inProcess_(inProcess), maxMsgSize_(protocol.maxMsgSize)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = le_root_Path("/run/quenmira/" + instanceName + ".sock");
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        le_pack_Writer w(200);
        w.U32(0);
        w.U32(static_cast<uint32_t>(protocol.maxMsgSize));
        w.String(protocol.id, 100);
        Send(w.Data());
        std::optional<std::vector<uint8_t>> answer = Receive();
        handshaken_ = answer && answer->size() == 8 && (*answer)[4] == 0;
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Handshaken() const { return handshaken_; }
    // Something came in and waits to be read (or the connection closed).
    bool Readable() const
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // A request frame: kind 1, the message id, then params as they are.
    bool Request(uint32_t msgId, const std::vector<uint8_t>& params)
    {
        le_pack_Writer w(params.size() + 8);
        w.U32(1);
        w.U32(msgId);
        std::vector<uint8_t> frame = w.Data();
        frame.insert(frame.end(), params.begin(), params.end());
        return Send(frame);
    }
    // The next reply's results (after kind and message id, which must be those of a reply to
    // msgId); nothing when the connection closed or nothing came in time.
    std::optional<std::vector<uint8_t>> Reply(uint32_t msgId)
    {
        std::optional<std::vector<uint8_t>> f = Receive();
        if (!f || f->size() < 8) return std::nullopt;
        le_pack_Reader r(f->data(), f->size());
        uint32_t kind = 0, id = 0;
        r.U32(kind);
        r.U32(id);
        if (kind != 2 || id != msgId) return std::nullopt;
        return std::vector<uint8_t>(f->begin() + 8, f->end());
    }
    // The next frame as it came (an event, say).
    std::optional<std::vector<uint8_t>> Next() { return Receive(); }
    // True when the service closed the connection, after anything it sent first.
    bool ClosedByService()
    {
        for (;;)
        {
            if (!WaitReadable(WaitLimitMs)) return false;
            uint8_t b[16];
            ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0 && errno != EAGAIN) return true;
        }
    }

  private:
    bool Send(const std::vector<uint8_t>& frame)
    {
        return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(frame.size());
    }
    bool WaitReadable(int timeoutMs)
    {
        auto ready = [this]
        {
            struct pollfd p = {fd_, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        };
        if (inProcess_) return RunLoopUntil(ready, timeoutMs);
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }
    std::optional<std::vector<uint8_t>> Receive()
    {
        if (!WaitReadable(WaitLimitMs)) return std::nullopt;
        std::vector<uint8_t> buf(maxMsgSize_ + 16);
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

    bool inProcess_;
    size_t maxMsgSize_;
    int fd_ = -1;
    bool handshaken_ = false;
};

// Parameters packed as the wire wants them.
class Params
{
  public:
    Params& U8(uint8_t v)
    {
        w_.U8(v);
        return *this;
    }
    Params& U16(uint16_t v)
    {
        w_.U16(v);
        return *this;
    }
    Params& U32(uint32_t v)
    {
        w_.U32(v);
        return *this;
    }
    Params& U64(uint64_t v)
    {
        w_.U64(v);
        return *this;
    }
    Params& Double(double v)
    {
        w_.Double(v);
        return *this;
    }
    Params& Bytes(const std::vector<uint8_t>& b)
    {
        w_.Bytes(b.data(), b.size(), SIZE_MAX);
        return *this;
    }
    Params& String(const std::string& s)
    {
        w_.String(s, SIZE_MAX);
        return *this;
    }
    operator std::vector<uint8_t>() const { return w_.Data(); }

  private:
    le_pack_Writer w_{SIZE_MAX};
};
