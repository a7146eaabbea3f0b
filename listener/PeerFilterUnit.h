#pragma once
// Which peers may talk to the listener: the setting AllowedClients, a comma-separated list
// of IPv4 addresses ("192.168.1.7") and CIDR blocks ("10.0.0.0/8"). Blanks around an entry
// are allowed; an entry that is neither form is skipped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace doorlock {

class TPeerFilter {
public:
    explicit TPeerFilter(std::string_view allowedClients = "127.0.0.1");
    // The address in host byte order.
    bool Allows(uint32_t address) const;

private:
    struct TBlock {
        uint32_t network;
        uint32_t mask;
    };
    std::vector<TBlock> blocks;
};

// Four decimal numbers 0-255 without leading zeros, separated by dots; host byte order.
// False for any other text.
bool ParseIPv4(std::string_view text, uint32_t& address);
// The dotted form of an address in host byte order.
std::string DottedIPv4(uint32_t address);

} // namespace doorlock
