// The registrations a service keeps for its clients' handlers: which client holds which, and
// the safe reference it was handed. Registration is the service's own record with at least
// `le_msg_SessionRef_t session` and `le_ref_Ref_t ref`. Touched on the loop's thread only.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "le_log.h"
#include "le_msg.h"
#include "le_ref.h"

template <typename Registration>
class ServiceRegistrations
{
  public:
    explicit ServiceRegistrations(const char* mapName) : mapName_(mapName) {}

    // Keeps the registration and hands out its reference (also stored in reg->ref).
    le_ref_Ref_t Add(std::unique_ptr<Registration> reg)
    {
        if (references_ == nullptr) references_ = le_ref_CreateMap(mapName_);
        reg->ref = le_ref_CreateRef(references_, reg.get());
        le_ref_Ref_t ref = reg->ref;
        // In registration order, so that a closing client's handlers leave in that order too.
        list_.push_back(std::move(reg));
        return ref;
    }

    // The first registration for which pred holds, or null.
    template <typename Pred>
    Registration* FindIf(Pred pred) const
    {
        for (const auto& r : list_)
        {
            if (pred(static_cast<const Registration&>(*r))) return r.get();
        }
        return nullptr;
    }

    // The registration the requesting client holds under ref and that accept takes. Any other
    // reference (never given, 0, another client's, already removed) is logged and closes the
    // client's connection, as a frame that does not unpack does: null then.
    template <typename Accept>
    Registration* FindOrReject(le_msg_Request& req, le_ref_Ref_t ref, Accept accept)
    {
        auto* reg = references_ == nullptr
                        ? nullptr
                        : static_cast<Registration*>(le_ref_Lookup(references_, ref));
        if (reg == nullptr || reg->session != req.session ||
            !accept(static_cast<const Registration&>(*reg)))
        {
            LE_EMERG("Invalid reference");
            le_msg_CloseSession(req.session);
            return nullptr;
        }
        return reg;
    }
    Registration* FindOrReject(le_msg_Request& req, le_ref_Ref_t ref)
    {
        return FindOrReject(req, ref, [](const Registration&) { return true; });
    }

    // Forgets a registration (its reference goes) and hands it over.
    std::unique_ptr<Registration> Take(Registration* reg)
    {
        le_ref_DeleteRef(references_, reg->ref);
        auto it = std::find_if(list_.begin(), list_.end(),
                               [reg](const auto& r) { return r.get() == reg; });
        std::unique_ptr<Registration> taken = std::move(*it);
        list_.erase(it);
        return taken;
    }

    // Takes every registration of a client that went away, in registration order.
    std::vector<std::unique_ptr<Registration>> TakeSession(le_msg_SessionRef_t session)
    {
        std::vector<std::unique_ptr<Registration>> taken;
        for (auto it = list_.begin(); it != list_.end();)
        {
            if ((*it)->session != session)
            {
                ++it;
                continue;
            }
            le_ref_DeleteRef(references_, (*it)->ref);
            taken.push_back(std::move(*it));
            it = list_.erase(it);
        }
        return taken;
    }

  private:
    const char* mapName_;
    le_ref_MapRef_t references_ = nullptr;
    std::vector<std::unique_ptr<Registration>> list_;
};
