// Build-time generator: packs the page's built files into a C++ source that
// defines a perfect-hash table of Brotli-compressed files, plus the CSP hash
// sources of the packaged scripts.
//
//   pack_assets OUTPUT.cpp SYMBOL INPUT...
//
// Each INPUT is a folder (every file below it, keyed by "/" + its relative
// path) or KEY=FILE for one file. The output is rewritten only when it changes,
// so an unchanged page does not rebuild anything.
#include "shell/asset_table.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
    std::string key;
    std::string bytes;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr)) {
        throw std::runtime_error("sha-256 failed");
    }
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(n));
    return "'sha256-" + encoded + "'";
}

bool is_script(const std::string& key) {
    return key.ends_with(".js") || key.ends_with(".mjs");
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) out << "\n   ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
}

std::vector<Input> collect(const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> files;
    auto add = [&](std::string key, const fs::path& path) {
        if (!files.emplace(key, read_file(path)).second) throw std::runtime_error("duplicate asset " + key);
    };
    for (const auto& argument : arguments) {
        if (auto eq = argument.find('='); eq != std::string::npos && argument.starts_with("/")) {
            add(argument.substr(0, eq), argument.substr(eq + 1));
            continue;
        }
        fs::path root(argument);
        if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + argument);
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            add("/" + fs::relative(entry.path(), root).generic_string(), entry.path());
        }
    }
    std::vector<Input> inputs;
    for (auto& [key, bytes] : files) inputs.push_back({key, std::move(bytes)});
    return inputs;
}

// The smallest power of two at least twice the key count, and the first seed
// that gives every key a slot of its own.
std::pair<std::size_t, std::uint32_t> perfect_hash(const std::vector<Input>& inputs) {
    std::size_t slots = 1;
    while (slots < inputs.size() * 2) slots *= 2;
    for (std::uint32_t seed = 0;; ++seed) {
        std::vector<bool> used(slots, false);
        bool ok = true;
        for (const auto& input : inputs) {
            std::size_t slot = shell::asset_hash(seed, input.key) & (slots - 1);
            if (used[slot]) {
                ok = false;
                break;
            }
            used[slot] = true;
        }
        if (ok) return {slots, seed};
        if (seed == 1'000'000) {
            slots *= 2;
            seed = 0;
        }
    }
}

std::string generate(const std::string& symbol, const std::vector<Input>& inputs) {
    auto [slot_count, seed] = perfect_hash(inputs);
    std::vector<const Input*> slots(slot_count, nullptr);
    for (const auto& input : inputs) slots[shell::asset_hash(seed, input.key) & (slot_count - 1)] = &input;

    std::string hashes;
    for (const auto& input : inputs) {
        if (!is_script(input.key)) continue;
        if (!hashes.empty()) hashes += ' ';
        hashes += sha256_source(input.bytes);
    }

    std::ostringstream out;
    out << "// Generated by pack_assets; do not edit.\n#include \"shell/asset_table.hpp\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        out << "// " << inputs[i].key << "\nconst std::uint8_t file" << i << "[] = {";
        write_bytes(out, compress(inputs[i].bytes));
        out << "\n};\n";
    }
    out << "const shell::PackagedFile slots[" << slot_count << "] = {\n";
    for (const Input* slot : slots) {
        if (!slot) {
            out << "    {},\n";
            continue;
        }
        auto index = static_cast<std::size_t>(slot - inputs.data());
        out << "    {\"" << escaped(slot->key) << "\", file" << index << ", " << slot->bytes.size() << "},\n";
    }
    out << "};\n}  // namespace\n\nextern const shell::AssetTable " << symbol << ";\n"
        << "const shell::AssetTable " << symbol << "{slots, " << seed << "u, \"" << escaped(hashes) << "\"};\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: pack_assets OUTPUT.cpp SYMBOL INPUT...\n";
        return 2;
    }
    try {
        auto inputs = collect(std::vector<std::string>(argv + 3, argv + argc));
        if (inputs.empty()) throw std::runtime_error("no files to pack");
        std::string text = generate(argv[2], inputs);
        fs::path output(argv[1]);
        if (fs::exists(output) && read_file(output) == text) return 0;
        std::ofstream(output, std::ios::binary) << text;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "pack_assets: " << error.what() << '\n';
        return 1;
    }
}
