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
    body_.append(data);
    return base::Ok();
}

}  // namespace sv::apiserver
