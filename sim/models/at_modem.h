// The module's AT command port as far as the gateway uses it: UART mapping queries and
// changes. Commands end with CR, LF or both; every command is recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim
{

class AtModem
{
  public:
    // Bytes from the host; returns what the modem answers to the commands they complete.
    std::string Receive(std::string_view bytes);
    const std::vector<std::string>& Log() const { return log_; }
    // A silent modem still takes and records every command but answers none.
    void SetSilent(bool silent) { silent_ = silent; }
    bool Silent() const { return silent_; }

  private:
    std::string Answer(const std::string& command) const;

    std::string line_;
    bool overlong_ = false;
    bool silent_ = false;
    std::vector<std::string> log_;
};

}  // namespace sim
