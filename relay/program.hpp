// The relay program put together: where its sessions are kept (this relay's
// memory and state folder, or a Redis shared with other relays), the key
// that relays sharing a Redis derive their tokens from, and the server those
// sessions are handed to. main.cpp runs it; the tests start the same relay.
#pragma once

#include "redis/address.hpp"
#include "redis/client.hpp"
#include "server/server.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace relay {

struct RelayConfig : ServerConfig {
    StoreLimits store;
    SlideLimits slides;
    std::filesystem::path state_dir;  // empty: sessions live in memory only
    // Sessions kept in this Redis, shared with every relay that uses the same
    // Redis and the same key; none: in this relay's memory (and its state folder).
    std::optional<redis::Address> redis;
    // The key every relay sharing a Redis derives tokens from: this file, or
    // else the state folder's key.
    std::filesystem::path key_file;
    redis::LinkOptions redis_link;
    redis::Replication redis_replication;
};

// Makes the sessions `config` asks for; the maker throws std::runtime_error
// when the shared key cannot be had. `config` must outlive the server's
// construction, where the maker runs.
MakeSessions sessions_for(const RelayConfig& config);

// The sessions in this relay's memory; null when they are kept in Redis.
const Store* memory_store(Server& server);

}  // namespace relay
