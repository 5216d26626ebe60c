/*
 * Compares the embedded assets with the build output under KX_UI_DIST, in both content and number.
 * The later tests start from /index.html and follow the references in its markup, because the
 * script and stylesheet names are not fixed here. The last one computes the script's digest anew
 * and compares it with the one stored beside the entry document.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Assets, ServedBytesAreTheBuiltFiles) {
    const fs::path dist = KX_UI_DIST;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
        auto served = assets::find(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->bytes, slurp(e.path())) << path;
    }
    // The loop shows that each built file is embedded; equal counts then rule out entries without
    // a file.
    EXPECT_EQ(files, assets::entries().size());
    EXPECT_FALSE(assets::find("/nope.js"));
    EXPECT_FALSE(assets::find("index.html"));
}

// The build emits the entry document, one module script and one stylesheet, nothing else.
TEST(Assets, EntryDocumentNamesOneScriptAndOneStylesheet) {
    auto index = assets::find("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime, "text/html");
    std::smatch m;
    // The match points into index->bytes, so index must stay alive and unchanged while m is read.
    ASSERT_TRUE(std::regex_search(index->bytes, m, std::regex(R"re(<script type="module" crossorigin src="(/assets/[^"]+\.js)")re")));
    auto script = assets::find(m[1].str());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime, "text/javascript");
    ASSERT_TRUE(std::regex_search(index->bytes, m, std::regex(R"re(<link rel="stylesheet" crossorigin href="(/assets/[^"]+\.css)")re")));
    EXPECT_EQ(assets::find(m[1].str())->mime, "text/css");
    EXPECT_EQ(assets::entries().size(), 3u);
    EXPECT_EQ(index->bytes.find("<div id=\"app\"></div>") != std::string::npos, true);
}

TEST(Assets, DigestMatchesTheServedScript) {
    auto index = assets::find("/index.html");
    ASSERT_TRUE(index);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(index->bytes, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
    const std::string script = assets::find(m[1].str())->bytes;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(script.data(), script.size(), md, &len, EVP_sha256(), nullptr);
    // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock also writes a terminating NUL,
    // so the buffer starts larger and is cut to the returned length.
    std::string b64(64, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len))));
    EXPECT_EQ(index->script_digest, "'sha256-" + b64 + "'");
    // 44 characters of base64, 7 of "sha256-" and the 2 quotes.
    EXPECT_EQ(index->script_digest.size(), 53u);
}

}  // namespace
