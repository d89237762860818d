/*
 * Decides where sessions are kept and hands that choice to the server as a function. sessions_for
 * picks the memory or the Redis maker at once, but the key is read and the home built only when
 * that maker is called.
 */
#include "program.hpp"

#include "redis/redis_sessions.hpp"

#include <stdexcept>

namespace relay {

MakeSessions sessions_for(const RelayConfig& config) {
    if (!config.redis) {
        return [&config](net::io_context&) -> std::unique_ptr<SessionHome> {
            return std::make_unique<MemoryHome>(config.store, config.state_dir, config.slides);
        };
    }
    return [&config](net::io_context& io) -> std::unique_ptr<SessionHome> {
        if (config.key_file.empty() && config.state_dir.empty()) {
            throw std::runtime_error(
                "sessions in Redis need the key that every relay shares: give --key-file or --state-dir");
        }
        auto key = key_for(config.key_file, config.state_dir);
        if (!key) throw std::runtime_error(key.error());
        return std::make_unique<redis::RedisHome>(io, *config.redis, std::move(*key), config.store, config.slides,
                                                  config.redis_link, config.redis_replication);
    };
}

const Store* memory_store(Server& server) {
    // The cast gives null for any home other than a MemoryHome, so callers must check unless they
    // know the configuration.
    const auto* memory = dynamic_cast<const MemoryHome*>(&server.sessions());
    return memory ? &memory->store() : nullptr;
}

}  // namespace relay
