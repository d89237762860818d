// One side of the slide's key agreement over standard input and output, for
// exchange.test.mjs to run the phone page's seal.js against the companion's
// code. One request line in, one answer line out; bytes as base64url.
//
//   seal_peer companion <session> <phone>
//     says   key <key message>
//     then   agree <commit> <point>  -> fingerprint <words> | refused <why>
//            frame <jpeg>            -> slot <message>
//            state <state>           -> slot <message>
//            open <sealed>           -> state <state> | refused <why>
//   seal_peer phone <session> <phone>
//     says   commit <commit>
//     then   key <key message>       -> offer <point> <words> | refused <why>
//            open <slot message>     -> frame <jpeg> | state <state> | refused <why>
//            seal <state>            -> sealed <sealed>
//   seal_peer words
//     says   adjectives <word> …  and  animals <word> …
#include "core/slide_seal.hpp"

#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace slides = companion::slides;

namespace {

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string b64(std::span<const std::uint8_t> bytes) { return slides::to_base64url(bytes); }

// The word after the command and the rest of the line.
std::pair<std::string, std::string> split(const std::string& line) {
    auto blank = line.find(' ');
    if (blank == std::string::npos) return {line, ""};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

int run_companion(std::string_view session, std::string_view phone) {
    auto pair = slides::KeyPair::make();
    if (!pair) {
        std::cerr << pair.error() << '\n';
        return 1;
    }
    say("key " + b64(slides::key_message(pair->point())));
    std::optional<slides::Channel> channel;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto [command, rest] = split(line);
        if (command == "agree") {
            auto [commit_text, point_text] = split(rest);
            auto commit = slides::from_base64url(commit_text);
            auto point = slides::from_base64url(point_text);
            if (!commit || !point) {
                say("refused malformed");
                continue;
            }
            auto agreed = slides::Channel::agree(*pair, *point, *commit, session, phone);
            if (!agreed) {
                say("refused " + agreed.error());
                continue;
            }
            channel.emplace(std::move(*agreed));
            say("fingerprint " + channel->fingerprint());
        } else if (!channel) {
            say("refused no agreement");
        } else if (command == "frame") {
            auto jpeg = slides::from_base64url(rest);
            say(jpeg ? "slot " + b64(channel->seal_frame(*jpeg)) : "refused malformed");
        } else if (command == "state") {
            say("slot " + b64(channel->seal_state(rest)));
        } else if (command == "open") {
            auto sealed = slides::from_base64url(rest);
            if (!sealed) {
                say("refused malformed");
                continue;
            }
            auto state = channel->open_phone_state(*sealed);
            say(state ? "state " + *state : "refused " + state.error());
        } else {
            say("refused unknown command");
        }
    }
    return 0;
}

int run_phone(std::string_view session, std::string_view phone) {
    auto pair = slides::KeyPair::make();
    if (!pair) {
        std::cerr << pair.error() << '\n';
        return 1;
    }
    say("commit " + b64(slides::commitment(pair->point())));
    std::optional<slides::PhoneChannel> channel;
    std::string line;
    while (std::getline(std::cin, line)) {
        auto [command, rest] = split(line);
        if (command == "key") {
            auto key = slides::from_base64url(rest);
            if (!key) {
                say("refused malformed");
                continue;
            }
            auto agreed = slides::PhoneChannel::agree(*pair, *key, session, phone);
            if (!agreed) {
                say("refused " + agreed.error());
                continue;
            }
            channel.emplace(std::move(*agreed));
            say("offer " + b64(pair->point()) + " " + channel->fingerprint());
        } else if (!channel) {
            say("refused no agreement");
        } else if (command == "open") {
            auto slot = slides::from_base64url(rest);
            if (!slot) {
                say("refused malformed");
                continue;
            }
            auto opened = channel->open(*slot);
            if (!opened)
                say("refused " + opened.error());
            else if (opened->kind == slides::PhoneChannel::Opened::Kind::frame)
                say("frame " + b64(opened->image));
            else
                say("state " + opened->state);
        } else if (command == "seal") {
            say("sealed " + b64(channel->seal_state(rest)));
        } else {
            say("refused unknown command");
        }
    }
    return 0;
}

void say_words(std::string_view name, std::span<const std::string_view, 256> words) {
    std::string line(name);
    for (auto word : words) line.append(" ").append(word);
    say(line);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "words" && argc == 2) {
        say_words("adjectives", slides::adjectives());
        say_words("animals", slides::animals());
        return 0;
    }
    if ((mode == "companion" || mode == "phone") && argc == 4)
        return mode == "companion" ? run_companion(argv[2], argv[3]) : run_phone(argv[2], argv[3]);
    std::cerr << "usage: seal_peer companion|phone <session> <phone> | seal_peer words\n";
    return 2;
}
