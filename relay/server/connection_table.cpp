/*
 * Counts open connections per holder, picks the waiting one that gives way at a limit, and thins
 * out the log lines about refusals. admit counts nothing itself: open adds a connection to its
 * group, charge may move it from its address to a session, and close takes it out, all on the same
 * map of groups. An evicted entry stays counted until close is called for it, so the counts can
 * briefly pass a limit. RefusalLog shares no state with the table.
 */
#include "server/connection_table.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <cstdio>

namespace relay {

std::string address_group(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    // An IPv4 client that arrives in mapped form must fall into the same group as its plain IPv4
    // address.
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    // Clears the last 8 of the 16 bytes, so that all hosts of one /64 give the same string.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

ConnectionTable::Decision ConnectionTable::admit(const std::string& group, bool limited) {
    const std::size_t mine = count(group);
    if (limited && limits_.max_per_address != 0 && mine >= limits_.max_per_address) {
        // Behind one address may be a whole venue: its oldest connection that
        // has done nothing yet, or is idle, makes room for the newcomer.
        auto& waiting = groups_[group].waiting;
        if (!waiting.empty()) return {true, evict_oldest(waiting), {}};
        return {false, nullptr, std::to_string(mine) + " connections open from this address"};
    }
    if (total_ < limits_.max_connections) return {true, nullptr, {}};

    // Full: the address holding the most gives way, if it holds more than
    // the newcomer's would after this one.
    Group* top = nullptr;
    for (auto& [name, g] : groups_) {
        if (!g.waiting.empty() && (top == nullptr || g.open > top->open)) top = &g;
    }
    // With mine at 0, a top holding 2 gives one up and both end at 1; a top holding 1 keeps it.
    // The newcomer's own group can never pass this test.
    if (top != nullptr && top->open > mine + 1) return {true, evict_oldest(top->waiting), {}};
    return {false, nullptr, std::to_string(total_) + " connections open"};
}

ConnectionTable::Entry* ConnectionTable::evict_oldest(std::list<Entry*>& waiting) {
    Entry* victim = waiting.front();
    // Must come before the flag is set: set_waiting ignores an evicted entry, which would then
    // stay in the list.
    set_waiting(*victim, false);
    victim->evicted = true;
    return victim;
}

namespace {
// Apart from every address's key: an address never holds a space.
std::string session_key(const std::string& session) { return "session " + session; }
}  // namespace

ConnectionTable::Entry* ConnectionTable::charge(Entry& entry, const std::string& session) {
    auto key = session_key(session);
    if (entry.group == key) return nullptr;
    // The total stays as it is, since the connection only changes holder. A waiting entry would
    // still have its list node in the old group, which may be erased here.
    if (const auto it = groups_.find(entry.group); it != groups_.end() && --it->second.open == 0) groups_.erase(it);
    entry.group = std::move(key);
    entry.charged = true;
    auto& g = groups_[entry.group];
    ++g.open;
    if (limits_.max_per_session == 0 || g.open <= limits_.max_per_session || g.waiting.empty()) return nullptr;
    return evict_oldest(g.waiting);
}

std::string ConnectionTable::holder(const Entry& entry) {
    if (!entry.charged) return entry.group;
    // The session's id is no secret, but its first characters tell it apart well enough.
    return entry.group.substr(0, std::string_view("session ").size() + 8);
}

void ConnectionTable::open(Entry& entry) {
    ++groups_[entry.group].open;
    ++total_;
}

void ConnectionTable::close(Entry& entry) {
    // Unlinks the entry while its group still exists; an evicted one is already out of the list.
    set_waiting(entry, false);
    const auto it = groups_.find(entry.group);
    if (it == groups_.end()) return;
    --total_;
    if (--it->second.open == 0) groups_.erase(it);
}

void ConnectionTable::set_waiting(Entry& entry, bool waiting) {
    // in_waiting is valid only while waiting is true, so a repeated call must change nothing.
    if (entry.waiting == waiting || entry.evicted) return;
    auto& list = groups_[entry.group].waiting;
    if (waiting) {
        entry.in_waiting = list.insert(list.end(), &entry);
    } else {
        list.erase(entry.in_waiting);
    }
    entry.waiting = waiting;
}

std::size_t ConnectionTable::count(const std::string& group) const {
    const auto it = groups_.find(group);
    return it == groups_.end() ? 0 : it->second.open;
}

std::string RefusalLog::line(const std::string& group, const std::string& reason, std::uint64_t untold) {
    std::string text = "connection from " + group + " refused: " + reason;
    if (untold > 0) text += " (" + std::to_string(untold) + " more refused from it since the last line)";
    return text;
}

std::optional<std::string> RefusalLog::refused(const std::string& group, const std::string& reason,
                                               Clock::time_point now) {
    static const std::string others = "other addresses";
    auto it = entries_.find(group);
    if (it == entries_.end()) {
        // Once full, new addresses share one extra entry, so the map holds at most max_addresses_
        // + 1.
        const bool room = entries_.size() < max_addresses_;
        const std::string& key = room ? group : others;
        it = entries_.find(key);
        if (it == entries_.end()) {
            entries_.emplace(key, Entry{now, 0, reason});
            return line(key, reason, 0);
        }
    }
    Entry& e = it->second;
    if (now - e.last_line < interval_) {
        ++e.untold;
        e.reason = reason;
        return std::nullopt;
    }
    auto text = line(it->first, reason, e.untold);
    e = Entry{now, 0, reason};
    return text;
}

std::vector<std::string> RefusalLog::flush(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (now - e.last_line < interval_) {
            ++it;
        } else if (e.untold > 0) {
            // The line itself tells of one refusal, so 3 untold ones read as one and "2 more".
            lines.push_back(line(it->first, e.reason, e.untold - 1));
            e = Entry{now, 0, e.reason};
            ++it;
        } else {
            // A whole interval passed with nothing left to tell, so the entry makes room for
            // another address.
            it = entries_.erase(it);
        }
    }
    return lines;
}

}  // namespace relay
