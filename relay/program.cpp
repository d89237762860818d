#include "program.hpp"

#include "redis/redis_sessions.hpp"

#include <stdexcept>
#include <system_error>

namespace relay {

std::expected<SessionKey, std::string> key_for(const std::filesystem::path& key_file,
                                               const std::filesystem::path& state_dir) {
    std::filesystem::path file = key_file;
    if (file.empty()) {
        if (state_dir.empty()) {
            return std::unexpected(
                "sessions in Redis need the key that every relay shares: give --key-file or --state-dir");
        }
        std::error_code ec;
        if (std::filesystem::create_directories(state_dir, ec)) {
            std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        }
        if (ec) return std::unexpected("cannot make the state folder " + state_dir.string() + ": " + ec.message());
        file = state_dir / "key";
    }
    return SessionKey::load_or_create(file);
}

MakeSessions sessions_for(const RelayConfig& config) {
    if (!config.redis) {
        return [&config](net::io_context&) -> std::unique_ptr<SessionHome> {
            return std::make_unique<MemoryHome>(config.store, config.state_dir);
        };
    }
    return [&config](net::io_context& io) -> std::unique_ptr<SessionHome> {
        auto key = key_for(config.key_file, config.state_dir);
        if (!key) throw std::runtime_error(key.error());
        return std::make_unique<redis::RedisHome>(io, *config.redis, std::move(*key), config.store, config.redis_link);
    };
}

const Store* memory_store(Server& server) {
    const auto* memory = dynamic_cast<const MemoryHome*>(&server.sessions());
    return memory ? &memory->store() : nullptr;
}

}  // namespace relay
