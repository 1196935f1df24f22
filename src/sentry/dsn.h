#pragma once
// The address of an error-collection project: scheme://key[:secret]@host[:port]/[path/]project.
#include <string>
#include <string_view>

#include "base/error.h"

namespace sv::sentry {

class Dsn {
public:
    // Parses a DSN. Error texts never carry the key.
    static base::Result<Dsn> Parse(std::string_view text);

    const std::string& Scheme() const { return scheme_; }
    const std::string& PublicKey() const { return publicKey_; }
    const std::string& Host() const { return host_; }
    // 0 when the DSN names none (the scheme's default).
    int Port() const { return port_; }
    // The prefix before the project, without a trailing "/" ("" or "/sentry").
    const std::string& Path() const { return path_; }
    const std::string& ProjectID() const { return projectID_; }

    // <scheme>://host[:port]<path>/api/<project>/envelope/
    std::string EnvelopeURL() const;
    // The X-Sentry-Auth value for a client named `client` ("name/version").
    std::string AuthHeader(std::string_view client) const;

private:
    std::string scheme_;
    std::string publicKey_;
    std::string secretKey_;
    std::string host_;  // IPv6 literals keep their brackets
    int port_ = 0;
    std::string path_;
    std::string projectID_;
};

}  // namespace sv::sentry
