// A client of a service that runs on this process's loop, for the IPC targets: it sends what
// the input holds as request frames and turns the loop until the service has handled them.
// The service's replies are checked as they come: at most one per request, of that request.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "le_event.h"
#include "le_msg.h"
#include "le_pack.h"
#include "le_root.h"

class FuzzClient
{
  public:
    FuzzClient(const char* instanceName, const le_msg_Protocol& protocol)
        : name_(instanceName), protocol_(protocol)
    {
    }
    ~FuzzClient() { Close(); }

    // A fresh session, handshake done. The service must be advertised.
    void Connect()
    {
        Close();
        fd_ = Open();
        le_pack_Writer hello(256);
        hello.U32(0);
        hello.U32(static_cast<uint32_t>(protocol_.maxMsgSize));
        hello.String(protocol_.id, 128);
        FUZZ_CHECK(send(fd_, hello.Data().data(), hello.Data().size(), MSG_NOSIGNAL) > 0);
        Settle();
        uint8_t answer[16];
        ssize_t n = recv(fd_, answer, sizeof answer, MSG_DONTWAIT);
        FUZZ_CHECK(n == 8 && answer[0] == 0 && answer[4] == 0);
    }

    // A connected socket that has sent nothing yet.
    int Open()
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string path = le_root_Path("/run/quenmira/" + name_ + ".sock");
        FUZZ_CHECK(path.size() < sizeof addr.sun_path);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        // Accepted on the loop.
        Settle();
        return fd;
    }

    void Close()
    {
        if (fd_ < 0) return;
        close(fd_);
        fd_ = -1;
        Settle();
    }

    bool Connected() const { return fd_ >= 0; }

    // Sends one request and lets the service handle it. False when the service closed the
    // session (it refuses malformed requests so), which is then closed here too.
    bool Request(uint32_t msgId, const uint8_t* params, size_t length)
    {
        FUZZ_CHECK(fd_ >= 0);
        std::vector<uint8_t> frame(8 + length);
        const uint32_t head[2] = {1, msgId};
        memcpy(frame.data(), head, sizeof head);
        if (length > 0) memcpy(frame.data() + 8, params, length);
        if (send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) < 0)
        {
            Close();
            return false;
        }
        Settle();
        return Drain(msgId);
    }

    // Turns the loop until nothing is left to run.
    static void Settle()
    {
        while (le_event_ServiceLoop(0) == LE_OK)
        {
        }
    }

  private:
    // Reads what the service sent; a reply must answer msgId, once.
    bool Drain(uint32_t msgId)
    {
        static std::vector<uint8_t> buf;
        buf.resize(protocol_.maxMsgSize + 16);
        int replies = 0;
        for (;;)
        {
            ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0)
            {
                Close();
                return false;
            }
            FUZZ_CHECK(n >= 8 && static_cast<size_t>(n) <= protocol_.maxMsgSize + 8);
            uint32_t head[2];
            memcpy(head, buf.data(), sizeof head);
            FUZZ_CHECK(head[0] == 2 || head[0] == 3);  // replies and events only
            if (head[0] == 2)
            {
                FUZZ_CHECK(head[1] == msgId && ++replies == 1);
            }
            // More may follow once the loop turns (a backlog the socket could not take).
            Settle();
        }
    }

    std::string name_;
    le_msg_Protocol protocol_;
    int fd_ = -1;
};

// The messages of an input: uint8 message id, uint16 length (little-endian), that many bytes
// of parameters, again and again; a last message cut short takes what is left.
template <typename Send>
void ForEachMessage(const uint8_t* data, size_t size, Send send)
{
    size_t at = 0;
    while (at < size)
    {
        uint8_t id = data[at++];
        size_t length = 0;
        if (at + 2 <= size)
        {
            length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
            at += 2;
        }
        else
        {
            at = size;
        }
        if (length > size - at) length = size - at;
        if (!send(id, data + at, length)) return;
        at += length;
    }
}
