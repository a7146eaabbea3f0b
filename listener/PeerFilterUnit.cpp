/*
 * Turns a comma-separated list of IPv4 addresses and CIDR blocks into pairs of network and mask,
 * and tests peer addresses against them. The constructor does all the parsing, so a check is only
 * a mask and a comparison per block. A single address is stored as a /32 block. The list can only
 * allow: with no usable entry in it, every address is refused.
 */
#include "listener/PeerFilterUnit.h"

namespace doorlock {

namespace {

std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A decimal number of one to maxDigits digits, no leading zero, at most maxValue.
bool ParseSmallNumber(std::string_view text, size_t maxDigits, uint32_t maxValue, uint32_t& value)
{
    // The length limit also keeps the sum in range: three digits give at most 999, far from
    // overflowing 32 bits.
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value <= maxValue;
}

} // namespace

bool ParseIPv4(std::string_view text, uint32_t& address)
{
    uint32_t result = 0;
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes all the remaining text, so "1.2.3.4.5" fails on the dot in "4.5".
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return false;
        uint32_t octet = 0;
        if (!ParseSmallNumber(text.substr(0, dot), 3, 255, octet))
            return false;
        result = result << 8 | octet;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    address = result;
    return true;
}

std::string DottedIPv4(uint32_t address)
{
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

TPeerFilter::TPeerFilter(std::string_view allowedClients)
{
    while (!allowedClients.empty()) {
        const size_t comma = allowedClients.find(',');
        const std::string_view entry = Trim(allowedClients.substr(0, comma));
        // The entry is cut off the list before it is parsed, because a skipped entry goes straight
        // back to the loop test.
        allowedClients.remove_prefix(comma == std::string_view::npos ? allowedClients.size() : comma + 1);

        const size_t slash = entry.find('/');
        uint32_t address = 0, prefix = 32;
        if (!ParseIPv4(entry.substr(0, slash), address))
            continue;
        if (slash != std::string_view::npos && !ParseSmallNumber(entry.substr(slash + 1), 2, 32, prefix))
            continue;
        // A shift by 32 is undefined, so /0 gets its empty mask directly.
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        blocks.push_back({address & mask, mask});
    }
}

bool TPeerFilter::Allows(uint32_t address) const
{
    for (const TBlock& block : blocks)
        if ((address & block.mask) == block.network)
            return true;
    return false;
}

} // namespace doorlock
