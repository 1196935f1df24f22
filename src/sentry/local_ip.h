#pragma once
// The host's own address for the reports' "ip_address" tag, and the host-name test.
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::sentry {

// One address of one interface, as the system lists it.
struct InterfaceAddress {
    unsigned index = 0;  // the interface's index
    sockaddr_storage addr{};
};

// Every address of every interface: interfaces in index order, each one's addresses in the system's order.
base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();
// The first IP address that is not a loopback address, as text; "could not determine local IP address" if none.
base::Result<std::string> PickLocalIP(const std::vector<InterfaceAddress>& addrs);
base::Result<std::string> GetLocalIP();

// Whether the regular expression matches anywhere in text; false when it does not compile.
bool StringMatch(std::string_view pattern, std::string_view text);

}  // namespace sv::sentry
