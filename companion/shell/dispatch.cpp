/*
 * Finds who runs a command: "plugin:store|get" offers "get" to plugins named "store", and a name
 * without the prefix goes to the application's handler. An unclaimed command is rejected as not
 * found.
 */
#include "shell/shell.hpp"

namespace shell {

void dispatch_call(App& app, const std::vector<std::shared_ptr<Plugin>>& plugins,
                   const CommandHandler& handler, std::string_view command,
                   std::string_view args_json, CommandReply reply) {
    const std::string not_found = "Command " + std::string(command) + " not found";
    constexpr std::string_view plugin_prefix = "plugin:";
    if (command.starts_with(plugin_prefix)) {
        std::string_view rest = command.substr(plugin_prefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            for (const auto& plugin : plugins) {
                // A plugin that returns false passes the command on to the next one of that name,
                // so it must leave the reply unanswered.
                if (plugin->name() == rest.substr(0, bar) &&
                    plugin->handle(rest.substr(bar + 1), args_json, reply)) {
                    return;
                }
            }
        }
        reply->reject(not_found);
        return;
    }
    if (!handler || !handler(app, command, args_json, reply)) reply->reject(not_found);
}

}  // namespace shell
