// The application with the probe page packaged instead of the product page.
// The probe page reports what it observes through the extra command
// "probe_report", which this executable writes to stderr as "probe: <line>".
// Built only for the end-to-end tests.
#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/run.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>

namespace {

bool probe_handler(shell::App& app, std::string_view command, std::string_view args, shell::CommandReply reply) {
    if (command == "probe_report") {
        auto parsed = nlohmann::json::parse(args, nullptr, false);
        std::cerr << "probe: " << (parsed.is_object() ? parsed.value("line", std::string()) : std::string())
                  << std::endl;
        reply->resolve("null");
        return true;
    }
    if (command == "probe_config") {
        const char* foreign = std::getenv("PROBE_FOREIGN_URL");
        const char* relay = std::getenv("PROBE_RELAY_ORIGIN");
        reply->resolve(nlohmann::json{{"foreign", foreign ? foreign : ""}, {"relay", relay ? relay : ""}}.dump());
        return true;
    }
    return companion::app::handle_command(app, command, args, std::move(reply));
}

}  // namespace

int main() {
    auto assembly = companion::app::product_assembly();
    assembly.handler = probe_handler;
#ifdef PROBE_FAILING_CONTEXT
    assembly.make_context = []() -> std::expected<shell::Context, std::string> {
        return std::unexpected(std::string("the packaged page table is corrupt"));
    };
#endif
#ifdef PROBE_FAILING_SETUP
    assembly.setup = [](shell::App&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("the tray item could not be created"));
    };
#endif
    companion::app::run(std::move(assembly));
    return 0;
}
