#include "sentry/dsn.h"

#include <fmt/format.h>

#include <charconv>

namespace sv::sentry {

namespace {

base::Error invalid(std::string_view why) { return base::Errorf("invalid dsn: {}", why); }

}  // namespace

base::Result<Dsn> Dsn::Parse(std::string_view text) {
    Dsn d;
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return base::Fail(invalid("missing scheme"));
    d.scheme_ = std::string(text.substr(0, sep));
    if (d.scheme_ != "http" && d.scheme_ != "https") {
        return base::Fail(base::Errorf("invalid dsn: unsupported scheme \"{}\"", d.scheme_));
    }
    std::string_view rest = text.substr(sep + 3);
    // Query and fragment carry nothing we use.
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);

    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return base::Fail(invalid("missing public key"));
    std::string_view userinfo = authority.substr(0, at);
    std::string_view hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    d.publicKey_ = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) d.secretKey_ = std::string(userinfo.substr(colon + 1));
    if (d.publicKey_.empty()) return base::Fail(invalid("missing public key"));

    std::string_view host = hostport;
    std::string_view port;
    if (hostport.starts_with('[')) {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) return base::Fail(invalid("bad host"));
        host = hostport.substr(0, close + 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return base::Fail(invalid("bad host"));
            port = after.substr(1);
        }
    } else if (auto c = hostport.rfind(':'); c != std::string_view::npos) {
        host = hostport.substr(0, c);
        port = hostport.substr(c + 1);
    }
    if (host.empty() || host == "[]") return base::Fail(invalid("missing host"));
    d.host_ = std::string(host);
    if (!port.empty() || hostport.ends_with(':')) {
        int p = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) {
            return base::Fail(invalid("bad port"));
        }
        d.port_ = p;
    }

    while (path.ends_with('/')) path.remove_suffix(1);
    auto last = path.rfind('/');
    std::string_view project = last == std::string_view::npos ? std::string_view{} : path.substr(last + 1);
    if (project.empty()) return base::Fail(invalid("missing project id"));
    d.projectID_ = std::string(project);
    d.path_ = std::string(path.substr(0, last));
    return d;
}

std::string Dsn::EnvelopeURL() const {
    std::string url = scheme_ + "://" + host_;
    if (port_ != 0) url += fmt::format(":{}", port_);
    return url + path_ + "/api/" + projectID_ + "/envelope/";
}

std::string Dsn::AuthHeader(std::string_view client) const {
    std::string h = fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey_);
    if (!secretKey_.empty()) h += ", sentry_secret=" + secretKey_;
    return h;
}

}  // namespace sv::sentry
