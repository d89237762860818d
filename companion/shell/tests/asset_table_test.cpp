// Serving the packaged page: lookups, fallbacks, decoding, content types and
// the policy, against a table packed from the fixture folder at build time.
#include "shell/asset_table.hpp"

#include <gtest/gtest.h>
#include "shell/tests/page_files.hpp"

#include <filesystem>

// Checks the packed table against the fixture folder it was made from. `fixture_page` is only
// declared here; the source generated at build time defines it, so folder and table have to match.
// find() is tried with exact keys, and serve() with request paths that it first has to decode and
// resolve to a key. Expected bytes and hashes are computed from the files on disk, so a mistake in
// packing shows up as a difference.
extern const shell::AssetTable fixture_page;

namespace {

const std::filesystem::path fixture_dir = SHELL_FIXTURE_PAGE_DIR;

using shell::testing::read;
using shell::testing::sha256_source;

// Goes from the disk to the table, so a file that packing left out shows up as a null lookup. The
// count at the end keeps the test from passing on an empty folder, and has to change whenever a
// fixture file is added or removed.
TEST(AssetTable, EveryFileIsFoundUnderItsOwnKeyWithItsBytes) {
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixture_dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Builds the key just as the packer does, with forward slashes: guide/index.html below the
        // folder becomes "/guide/index.html".
        const std::string key = "/" + std::filesystem::relative(entry.path(), fixture_dir).generic_string();
        const shell::PackagedFile* file = fixture_page.find(key);
        ASSERT_NE(file, nullptr) << key;
        EXPECT_EQ(file->path, key);
        // `size` is the length before compression, which the packer writes beside the bytes; the
        // decoder is told what length to expect.
        auto bytes = shell::brotli_decompress(file->compressed, file->size);
        ASSERT_TRUE(bytes) << key;
        EXPECT_EQ(*bytes, read(entry.path())) << key;
    }
    EXPECT_EQ(files, 8);
}

// Hashing gives a slot to any string, perhaps an occupied one, so a miss depends on comparing the
// key itself. Keys are exact: case, the leading slash and a trailing slash all count, and a folder
// is not a key.
TEST(AssetTable, KeysThatAreNotPackagedAreNotFound) {
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/assets", "/assets/", "/guide",
                            "/guide/", "/assets/app.js/", "/nothing"}) {
        EXPECT_EQ(fixture_page.find(key), nullptr) << key;
    }
}

TEST(AssetTable, ServesEachRequestPathFromTheRightFile) {
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    };
    // "/about" gains ".html" and "/guide" gains "/index.html", but "/guide/" with its slash gets
    // the top page, not the guide's. Unknown paths get the top page too, even one that ends in
    // .js, and its type is then text/html. A broken escape such as "%zz" stays as it is and so
    // matches no key.
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/app.css", "/assets/app.css", "text/css"},
        {"/data.json", "/data.json", "application/json"},
        {"/about", "/about.html", "text/html"},
        {"/guide", "/guide/index.html", "text/html"},
        {"/notes%20100%25.txt", "/notes 100%.txt", "text/plain"},
        {"/assets/%61pp.js", "/assets/app.js", "text/javascript"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/guide/", "/index.html", "text/html"},
        {"//index.html", "/index.html", "text/html"},
        {"/notes%2", "/index.html", "text/html"},
        {"/%zz", "/index.html", "text/html"},
        {"/../index.html", "/index.html", "text/html"},
        {"/empty.txt", "/empty.txt", "text/plain"},
    };
    for (const auto& c : cases) {
        auto served = shell::serve(fixture_page, c.request, "default-src 'self'");
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        // Dropping the leading slash matters: joining a path with an absolute one would discard
        // `fixture_dir`.
        EXPECT_EQ(served->bytes, read(fixture_dir / std::string(c.served).substr(1))) << c.request;
    }
}

TEST(AssetTable, OnlyDocumentsCarryThePolicyCompletedWithTheScriptHash) {
    const std::string hash = sha256_source(read(fixture_dir / "assets/app.js"));
    // Holds only while app.js is the fixture's single script. The packer joins several hashes with
    // spaces, so a second .js or .mjs file would break this comparison.
    EXPECT_EQ(fixture_page.script_hashes, hash);

    auto document = shell::serve(fixture_page, "/about", "default-src 'self'; img-src 'self' data:");
    ASSERT_TRUE(document);
    // The given policy has no script-src, so one is appended after "; " with 'self' and the
    // packaged hashes.
    EXPECT_EQ(document->content_security_policy,
              "default-src 'self'; img-src 'self' data:; script-src 'self' " + hash);

    for (const char* path : {"/assets/app.js", "/assets/app.css", "/data.json"}) {
        auto served = shell::serve(fixture_page, path, "default-src 'self'");
        ASSERT_TRUE(served);
        EXPECT_FALSE(served->content_security_policy) << path;
    }
}

// With no files the fallback page is missing as well, so even "/" has nothing to serve.
TEST(AssetTable, ATableWithoutADocumentFailsForUnknownPaths) {
    const shell::AssetTable empty{};
    EXPECT_FALSE(shell::serve(empty, "/", "default-src 'self'"));
    EXPECT_FALSE(shell::serve(empty, "/x.js", "default-src 'self'"));
}

TEST(AssetTable, CorruptCompressedBytesAreAnError) {
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(shell::brotli_decompress(garbage, 10));
    auto good = fixture_page.find("/data.json");
    ASSERT_NE(good, nullptr);
    // The stream itself is intact here; only the expected length is one too large. Decoding has to
    // check the length it produced, not just that the stream was valid.
    EXPECT_FALSE(shell::brotli_decompress(good->compressed, good->size + 1));
}

TEST(AssetTable, PercentDecodingLeavesMalformedEscapesAlone) {
    EXPECT_EQ(shell::percent_decode("/a%20b"), "/a b");
    EXPECT_EQ(shell::percent_decode("%41%6a%6A"), "Ajj");
    EXPECT_EQ(shell::percent_decode("%"), "%");
    EXPECT_EQ(shell::percent_decode("%4"), "%4");
    EXPECT_EQ(shell::percent_decode("%g1x"), "%g1x");
    EXPECT_EQ(shell::percent_decode("100%"), "100%");
    // Decoding is a single pass: "%25" becomes "%", and the "41" after it is not read again as
    // part of a new escape, which would give "A".
    EXPECT_EQ(shell::percent_decode("%2541"), "%41");
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
    EXPECT_EQ(shell::content_type_for("/a.html"), "text/html");
    EXPECT_EQ(shell::content_type_for("/a.css"), "text/css");
    EXPECT_EQ(shell::content_type_for("/a.js"), "text/javascript");
    EXPECT_EQ(shell::content_type_for("/a.svg"), "image/svg+xml");
    EXPECT_EQ(shell::content_type_for("/a.png"), "image/png");
    EXPECT_EQ(shell::content_type_for("/a.woff2"), "font/woff2");
    EXPECT_EQ(shell::content_type_for("/a"), "application/octet-stream");
    // Only the last extension counts, so ".html" in the middle of a name does not make a document.
    EXPECT_EQ(shell::content_type_for("/a.html.bak"), "application/octet-stream");
}

}  // namespace
