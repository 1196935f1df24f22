/*
 * Collects the answer in memory, where the first status set, by WriteHeader or as 200 by a body
 * write, closes the headers, and the body is either text or one source.
 */
#include "apiserver/response.h"

namespace sv::apiserver {

void Response::SetHeader(std::string_view name, std::string_view value) {
    if (!HeaderWritten()) headers_.Set(name, std::string(value));
}

void Response::DelHeader(std::string_view name) {
    if (!HeaderWritten()) headers_.Del(name);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
    if (!HeaderWritten()) headers_.Add(std::string(name), std::string(value));
}

void Response::WriteHeader(int status) {
    if (!HeaderWritten()) status_ = status;
}

base::Status Response::Write(std::string_view data) {
    WriteHeader(200);
    if (source_) return base::Fail(base::Error("http: body already written"));
    body_.append(data);
    return base::Ok();
}

base::Status Response::WriteOwned(std::string data) {
    // With text already held, Write appends to it, so nothing is lost; with a source it returns
    // the error.
    if (!body_.empty() || source_) return Write(data);
    WriteHeader(200);
    body_ = std::move(data);
    return base::Ok();
}

base::Status Response::WriteBody(std::shared_ptr<helpers::BodySource> body) {
    if (source_ || !body_.empty()) return base::Fail(base::Error("http: body already written"));
    WriteHeader(200);
    source_ = std::move(body);
    return base::Ok();
}

}  // namespace sv::apiserver
