// Who holds the relay's connections: how many each client address has open,
// and each session once a held request has charged a connection to it; which
// of them are only waiting (for a handshake, a request, or the end of a held
// request) and could be let go; and whose refused connections have been logged
// lately. Pure bookkeeping: the server asks it whether to take a connection,
// and closes or answers early what it names.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay {

// The address that limits apply to: an IPv4 address, or the /64 network of
// an IPv6 one (a single host is usually given a whole /64).
std::string address_group(const boost::asio::ip::address& address);

struct ConnectionLimits {
    std::size_t max_connections = 1000;
    // Connections not yet charged to a session; 0: no limit per address.
    std::size_t max_per_address = 32;
    // Connections charged to one session: its companion's poll and a few
    // held requests of each of its phones. 0: no limit per session.
    std::size_t max_per_session = 10;
};

class ConnectionTable {
public:
    // A connection that may be closed to make room for another address's.
    // Kept by the connection for as long as it is open.
    struct Entry {
        std::string group;     // the client's address, or its session's key once charged to one
        bool charged = false;  // to a session, by a held request on it
        // Only waiting: for bytes (a handshake, the next request) or for the
        // end of a held request, which is then answered early.
        bool waiting = false;
        bool evicted = false;
        std::list<Entry*>::iterator in_waiting;
    };

    struct Decision {
        bool admit = false;
        // Admitted in place of this waiting connection of the address that
        // holds the most; the server closes it.
        Entry* evict = nullptr;
        std::string refusal;  // why it was refused, when it was
    };

    explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Whether a new connection from `group` may be taken. An address at its
    // limit lets its oldest waiting connection go for the newcomer. When the table is
    // full, the one refused is whoever holds more than a fair share: a
    // waiting connection of the address with the most is let go in favour
    // of an address with fewer; otherwise the newcomer is refused.
    // `limited` false: the limit per address does not apply (a trusted
    // proxy's connections, each of them another client's).
    Decision admit(const std::string& group, bool limited = true);

    // Charges `entry` (not waiting) to `session` from whatever held it
    // before. When the session already holds its limit, the oldest of its
    // connections that may be let go gives way: returned for the server to
    // end, or null.
    Entry* charge(Entry& entry, const std::string& session);
    // What the log calls an entry's holder: its address, or a short form of its session.
    static std::string holder(const Entry& entry);

    void open(Entry& entry);
    void close(Entry& entry);
    void set_waiting(Entry& entry, bool waiting);

    std::size_t size() const { return total_; }
    std::size_t count(const std::string& group) const;

private:
    Entry* evict_oldest(std::list<Entry*>& waiting);

    struct Group {
        std::size_t open = 0;
        std::list<Entry*> waiting;  // oldest first
    };

    ConnectionLimits limits_;
    std::size_t total_ = 0;
    std::unordered_map<std::string, Group> groups_;
};

// One log line per address per interval for refused connections, with how
// many were refused since the last line, so that a flood cannot fill a disk.
// Its memory is bounded: past `max_addresses` addresses, refusals are counted
// together under "other addresses".
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLog(Clock::duration interval, std::size_t max_addresses = 1024)
        : interval_(interval), max_addresses_(max_addresses) {}

    // The line to write for this refusal now, if any.
    std::optional<std::string> refused(const std::string& group, const std::string& reason, Clock::time_point now);
    // Lines for refusals that no line has told of yet, whose address's
    // interval has passed; forgets addresses that went quiet.
    std::vector<std::string> flush(Clock::time_point now);

    std::size_t addresses() const { return entries_.size(); }

private:
    struct Entry {
        Clock::time_point last_line;
        std::uint64_t untold = 0;
        std::string reason;
    };
    static std::string line(const std::string& group, const std::string& reason, std::uint64_t untold);

    Clock::duration interval_;
    std::size_t max_addresses_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace relay
