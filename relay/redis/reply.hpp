// A Redis reply, copied out of the client library's own structure so that it
// can travel to a handler after the library has freed its copy.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace relay::redis {

struct RedisReply {
    enum class Kind : unsigned char { nil, status, error, integer, string, array };
    Kind kind = Kind::nil;
    long long integer = 0;
    std::string text;          // status, error and string replies
    std::vector<RedisReply> items;  // array replies

    bool is_error() const { return kind == Kind::error; }
    bool is_nil() const { return kind == Kind::nil; }
};

// A reply, or why none came: no connection, or it was lost or closed before
// the reply arrived. Whether a command sent on a connection that was lost
// was carried out is unknown.
using Result = std::expected<RedisReply, std::string>;
using Callback = std::move_only_function<void(Result)>;

}  // namespace relay::redis
