/*
 * Takes control requests from the message service, acts on the device and responds, and also holds
 * the client that sends such requests. A request enters through the static OnRequest, which finds
 * the object from the context pointer given at Advertise and passes it to Handle. RunCtlClient
 * writes a word count and then the words, which is the order Handle reads them in, and gets back a
 * code and a text. The two ends share this layout and its limits, so they have to change together.
 */
#include "control_service.h"

#include <cstdio>

#include "le_event.h"
#include "le_log.h"
#include "le_root.h"
#include "le_sim_wire.h"

namespace sim
{

namespace
{
constexpr int ExitNoSimulator = 4;

// The pid is read from the session, so the log line has to come before the close. Handle returns
// at once after this call and does not touch the request again.
void Malformed(le_msg_Request& req)
{
    LE_ERROR("Malformed control message %u from client (pid %d); closing its session", req.msgId,
             le_msg_GetClientPid(req.session));
    le_msg_CloseSession(req.session);
}
}  // namespace

void ControlService::Advertise()
{
    service_ =
        le_msg_AdvertiseService(le_sim_wire::ServiceName, le_sim_wire::Protocol, OnRequest, this);
}

void ControlService::Hide()
{
    // Lets the destructor call Hide again after an explicit Hide, or when Advertise never ran.
    if (service_ == nullptr) return;
    le_msg_HideService(service_);
    service_ = nullptr;
}

void ControlService::OnRequest(le_msg_Request& req, void* contextPtr)
{
    static_cast<ControlService*>(contextPtr)->Handle(req);
}

void ControlService::Handle(le_msg_Request& req)
{
    switch (req.msgId)
    {
        case le_sim_wire::Ctl:
        {
            uint32_t n;
            // The count is checked before the vector is sized from it, so a wrong count cannot
            // cause a huge allocation.
            if (!req.params.U32(n) || n > le_sim_wire::MaxArgs) return Malformed(req);
            std::vector<std::string> words(n);
            for (auto& w : words)
            {
                if (!req.params.String(w, le_sim_wire::MaxArg)) return Malformed(req);
            }
            CtlResult result = device_.Ctl().Run(words);
            if (result.output.size() > le_sim_wire::MaxOutput)
            {
                // A longer text loses its end, while the result code still goes out unchanged.
                result.output.resize(le_sim_wire::MaxOutput);
            }
            req.reply.I32(result.code);
            req.reply.String(result.output, le_sim_wire::MaxOutput);
            le_msg_Respond(req);
            return;
        }
        case le_sim_wire::RebootRequest:
        {
            std::string reason;
            if (!req.params.String(reason, le_sim_wire::MaxArg)) return Malformed(req);
            device_.RebootRequested(reason);
            LE_WARN("Reboot requested (%zu so far): %s", device_.Reboots(), reason.c_str());
            le_msg_Respond(req);
            return;
        }
        default:
            LE_ERROR("Unknown control message %u from client (pid %d)", req.msgId,
                     le_msg_GetClientPid(req.session));
            return;
    }
}

int RunCtlClient(const std::vector<std::string>& words)
{
    // Handle would close the session on such a count, so the limit is checked here, where the user
    // can be told the reason.
    if (words.size() > le_sim_wire::MaxArgs)
    {
        fprintf(stderr, "quenmira-sim ctl: more than %u words\n", le_sim_wire::MaxArgs);
        return CtlUsage;
    }
    le_msg_SessionRef_t session = nullptr;
    if (le_msg_TryConnect(le_sim_wire::ServiceName, le_sim_wire::Protocol, &session) != LE_OK)
    {
        fprintf(stderr, "quenmira-sim ctl: no simulator runs under '%s' (nothing serves %s)\n",
                le_root_Dir().empty() ? "/" : le_root_Dir().c_str(),
                le_root_Path(std::string("/run/quenmira/") + le_sim_wire::ServiceName + ".sock")
                    .c_str());
        return ExitNoSimulator;
    }
    le_pack_Writer w = le_msg_NewRequest(session, le_sim_wire::Ctl);
    w.U32(static_cast<uint32_t>(words.size()));
    for (const auto& word : words)
        w.String(word, le_sim_wire::MaxArg);
    // One check after the loop covers every word, and nothing has been sent yet at this point.
    if (!w.Ok())
    {
        fprintf(stderr, "quenmira-sim ctl: a word is over %u bytes\n", le_sim_wire::MaxArg);
        return CtlUsage;
    }
    std::vector<uint8_t> buf;
    le_pack_Reader r;
    int32_t code = 0;
    std::string output;
    if (le_msg_RequestSync(session, w, buf, &r) != LE_OK || !r.I32(code) ||
        !r.String(output, le_sim_wire::MaxOutput))
    {
        fprintf(stderr, "quenmira-sim ctl: the simulator went away\n");
        return ExitNoSimulator;
    }
    le_msg_CloseSession(session);
    // Frees the session's descriptor monitor, which is kept until a pass of the loop ends.
    le_event_ServiceLoop(0);
    // Only the text of a successful command goes to standard output, so a script that captures it
    // gets no error messages.
    fputs(output.c_str(), code == CtlOk ? stdout : stderr);
    fflush(stdout);
    return code;
}

}  // namespace sim
