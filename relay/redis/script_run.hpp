// Running the scripts of redis/scripts/ (see scripts.hpp): by digest, and by
// text once for a Redis that does not know a script yet; and reading what
// they answer. Shared by the sessions and the slides kept in Redis.
#pragma once

#include "logic/answer.hpp"
#include "redis/client.hpp"
#include "redis/scripts.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::redis {

// A script's text (its prelude before it) and its SHA-1 digest in hex.
struct MadeScript {
    std::string text;
    std::string sha;
};

MadeScript make_script(std::string_view prelude, std::string_view file);

// Made once per script.
template <class Call, std::size_t Keys, std::size_t Argv>
const MadeScript& script(const scripts::Layout<Call, Keys, Argv>& layout) {
    static const MadeScript made = make_script(layout.prelude, layout.file);
    return made;
}

// Runs a script by its digest; a Redis that does not know it yet (it
// restarted, or it is a new one) is sent the whole text once.
template <class Call, std::size_t Keys, std::size_t Argv>
void run(Client& client, const scripts::Layout<Call, Keys, Argv>& layout, Call values, Callback done) {
    const MadeScript& s = script(layout);
    auto call = [&client, &s, sent = scripts::in_order(layout, std::move(values))](bool by_digest, Callback then) {
        std::vector<std::string_view> argv{by_digest ? "EVALSHA" : "EVAL", by_digest ? s.sha : s.text};
        const std::string nkeys = std::to_string(sent.keys.size());
        argv.push_back(nkeys);
        argv.insert(argv.end(), sent.keys.begin(), sent.keys.end());
        argv.insert(argv.end(), sent.argv.begin(), sent.argv.end());
        client.command(argv, std::move(then));
    };
    auto again = std::make_shared<decltype(call)>(std::move(call));
    (*again)(true, [again, done = std::move(done)](Result r) mutable {
        if (r && r->is_error() && r->text.starts_with("NOSCRIPT")) return (*again)(false, std::move(done));
        done(std::move(r));
    });
}

// A reply that is not what a script returns: a failure, reported as such.
inline std::expected<RedisReply, Unavailable> checked(Result r) {
    if (!r) return std::unexpected(Unavailable{r.error()});
    if (r->is_error()) return std::unexpected(Unavailable{"Redis answered: " + r->text});
    return std::move(*r);
}

inline std::string number(std::uint64_t n) { return std::to_string(n); }
inline std::uint64_t as_u64(const RedisReply& r) { return r.integer < 0 ? 0 : static_cast<std::uint64_t>(r.integer); }

}  // namespace relay::redis
