#include "sentry/local_ip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// g++ 12 warns about its own <regex> at -O1 (a false positive inside std::function).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace sv::sentry {

namespace {

// The text of an IP address, or "" for anything else. An IPv4-mapped address prints dotted.
std::string ipText(const sockaddr_storage& ss, bool& loopback) {
    char buf[INET6_ADDRSTRLEN] = {};
    loopback = false;
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
        return buf;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            const uint8_t* b = in6.sin6_addr.s6_addr + 12;
            loopback = b[0] == 127;
            inet_ntop(AF_INET, b, buf, sizeof buf);
            return buf;
        }
        loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
        return buf;
    }
    return "";
}

}  // namespace

base::Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::string why = std::strerror(errno);
        if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        return base::Fail(base::Errorf("getifaddrs: {}", why));
    }
    std::vector<InterfaceAddress> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        int fam = a->ifa_addr->sa_family;
        if (fam != AF_INET && fam != AF_INET6) continue;
        InterfaceAddress ia;
        ia.index = if_nametoindex(a->ifa_name);
        std::memcpy(&ia.addr, a->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        out.push_back(ia);
    }
    freeifaddrs(list);
    // glibc lists every IPv4 address before the IPv6 ones; group them by interface, keeping each one's order.
    std::ranges::stable_sort(out, {}, &InterfaceAddress::index);
    return out;
}

base::Result<std::string> PickLocalIP(const std::vector<InterfaceAddress>& addrs) {
    for (const auto& a : addrs) {
        bool loopback = false;
        std::string text = ipText(a.addr, loopback);
        if (!text.empty() && !loopback) return text;
    }
    return base::Fail(base::Error("could not determine local IP address"));
}

base::Result<std::string> GetLocalIP() {
    SV_ASSIGN_OR_RETURN(auto addrs, ListInterfaceAddresses());
    return PickLocalIP(addrs);
}

bool StringMatch(std::string_view pattern, std::string_view text) {
    try {
        std::regex re{std::string(pattern), std::regex::ECMAScript};
        return std::regex_search(text.begin(), text.end(), re);
    } catch (const std::regex_error&) {
        return false;
    }
}

}  // namespace sv::sentry
