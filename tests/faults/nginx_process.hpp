// nginx as the tests' reverse proxy: started in the foreground on a free
// loopback port, with a configuration and a folder of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vavezev::faults {

class NginxProcess {
public:
    // `http_block` is the inside of the http {} context; "@PORT@" in it is
    // replaced by the port nginx is to listen on: `port`, or a free one when
    // 0. Throws when it does not start.
    explicit NginxProcess(const std::string& http_block, std::uint16_t port = 0);
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // nginx's error log so far, for a failure's message.
    std::string error_log() const;

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Blocks of the deployment sample relay/deploy/nginx-instances.conf: its
// upstream {}, with the servers replaced by `servers` (one "server ...;"
// line each), and its location / {}.
std::string sample_upstream(const std::filesystem::path& sample, const std::string& servers);
// Its upstream {} as it is, each server's port replaced by the next of `ports`.
std::string sample_upstream_on(const std::filesystem::path& sample, const std::vector<std::uint16_t>& ports);
std::string sample_location(const std::filesystem::path& sample);

}  // namespace vavezev::faults
